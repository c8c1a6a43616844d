#!/usr/bin/env python3
"""The key guard against the real polkitd, driven by callers run as the test users.

Run as root by run-guard.sh, which starts the guard on a private socket, without a TPM, and
sets up what guard_harness.py describes.
"""
import contextlib
import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from guard_harness import (ACCOUNT, BAD_PARAMETER, CALLER, CALLER_PLAIN, COPY, DELETE,
                           DOES_NOT_OPEN, GROUP, GUARD, NAME_CHANGED, NOT_AVAILABLE,
                           OTHER_ACCOUNT, SECRET, SOCKET, TIMEOUT, USER, USER2, WORK, Guard,
                           session, wait_until)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from guard_flood import Flood  # noqa: E402

STATE = os.environ["QUORLEN_GUARD_STATE"]
LOG = os.environ["QUORLEN_GUARD_LOG"]


@contextlib.contextmanager
def other_guard(state):
    """A second guard on a socket of its own, keeping its device key in `state`."""
    with Guard(state) as guard:
        yield guard.socket


@contextlib.contextmanager
def user_library():
    """A library the test user owns, in the test user's home."""
    library = os.path.join(pwd.getpwnam(USER).pw_dir, "libquorlen-guard-test.so")
    shutil.copy("/usr/lib/x86_64-linux-gnu/libz.so.1", library)
    shutil.chown(library, USER, USER)
    try:
        yield library
    finally:
        os.unlink(library)


@contextlib.contextmanager
def flooding(kind, count, processes=1, extra=0, holding_group=False):
    """guard_flood.py run `processes` times as the other test user, standing until the block
    ends (60 s at most); with the guard's group as its effective group when holding_group,
    as an untraced run of the installed caller has it. Yields the connections the first
    run made before it stood (None for the kinds that do not count them)."""
    flood = Flood(SOCKET, USER2, kind, count, 60, extra, processes,
                  group=grp.getgrnam(GROUP).gr_gid if holding_group else None)
    try:
        for line in flood.ready:
            if not line.startswith("ready"):
                raise AssertionError(f"the flood did not start: {line!r}")
        connected = re.search(r"\bconnected=(\d+)", flood.ready[0])
        yield int(connected[1]) if connected else None
    finally:
        flood.finish()


def guard_connections():
    """The connections the guard at SOCKET holds now (ss lists the guard's end of each with
    the socket's path)."""
    listing = subprocess.run(["ss", "-xn"], capture_output=True, text=True).stdout
    return sum(1 for line in listing.splitlines()[1:] if line.split()[4:5] == [SOCKET])


def sealed_secret():
    """The secret sealed for ACCOUNT by the test user's caller."""
    with session(agent=False) as (caller, _):
        return caller.ok("seal", ACCOUNT, SECRET)


class Trusted(unittest.TestCase):
    """The installed caller, untraced: sealing needs no one, opening and deleting ask the
    owner once each."""

    def test_round_trip_asks_the_owner_once(self):
        with session("password") as (caller, agent):
            sealed = caller.ok("seal", ACCOUNT, SECRET)
            self.assertEqual(agent.requests, [], "sealing asked the owner")
            self.assertTrue(SECRET not in sealed, "the sealed bytes hold the key")
            self.assertNotEqual(caller.ok("seal", ACCOUNT, SECRET), sealed,
                                "the same nonce twice")
            self.assertTrue(caller.ok("open", ACCOUNT, sealed) == SECRET, "another key opened")
            self.assertEqual(agent.requests, [COPY])
        # Nothing the guard writes holds the secret.
        with open(LOG, "rb") as log:
            written = log.read()
        self.assertTrue(bytes.fromhex(SECRET)[1:] not in written, "the guard logged the key")
        self.assertTrue(SECRET.encode() not in written, "the guard logged the key")

    def test_delete_asks_the_owner_once(self):
        with session("password") as (caller, agent):
            self.assertEqual(caller.ask("delete", ACCOUNT), "ok")
            self.assertEqual(agent.requests, [DELETE])

    def test_the_owners_answers(self):
        # A prompt that ends without the owner's authorization was dismissed, whether the
        # agent says it was cancelled or, as some agents do on a cancel, nothing (a wrong
        # password ends this agent's prompt that way): polkit cannot tell them apart.
        sealed = sealed_secret()
        cases = [("open", "cancel", "error -128", COPY),
                 ("open", "wrong", "error -128", COPY),
                 ("delete", "cancel", "error -128", DELETE),
                 ("delete", "wrong", "error -128", DELETE)]
        for command, answer, expected, action in cases:
            with self.subTest(command=command, answer=answer):
                with session(answer) as (caller, agent):
                    words = [command, ACCOUNT] + ([sealed] if command == "open" else [])
                    self.assertEqual(caller.ask(*words), expected)
                    self.assertEqual(agent.requests, [action])

    def test_a_policy_that_refuses_fails_unasked(self):
        sealed = sealed_secret()
        rule = "/etc/polkit-1/rules.d/10-quorlen-guard-test-refuses.rules"
        with open(rule, "w") as f:
            f.write('polkit.addRule(function(action, subject) {\n'
                    '  if (action.id.indexOf("com.quorlen.safe.") == 0 &&\n'
                    f'      subject.user == "{USER}") return polkit.Result.NO;\n'
                    '});\n')
        try:
            with session("password") as (caller, agent):
                self.assertTrue(wait_until(lambda: caller.ask("available") == "ok false"),
                                "polkit did not take the rule")
                self.assertEqual(caller.ask("open", ACCOUNT, sealed), "error -25293")
                self.assertEqual(caller.ask("delete", ACCOUNT), "error -25293")
                self.assertEqual(agent.requests, [])
        finally:
            os.unlink(rule)
        with session("password") as (caller, _):
            self.assertTrue(wait_until(lambda: caller.ask("available") == "ok true"),
                            "polkit kept the rule")

    def test_without_an_agent_nobody_can_be_asked(self):
        sealed = sealed_secret()
        with session(agent=False) as (caller, _):
            self.assertEqual(caller.ask("open", ACCOUNT, sealed), "error -25308")
            self.assertEqual(caller.ask("delete", ACCOUNT), "error -25308")

    def test_secret_sizes(self):
        # Sealed bytes: a version byte, the name's length (2 bytes) and the name (empty here),
        # a 12-byte nonce, the ciphertext and a 16-byte tag.
        cases = {"empty": (0, BAD_PARAMETER), "one byte": (1, "ok (32 bytes)"),
                 "32,768 bytes": (32768, "ok (32799 bytes)"),
                 "32,769 bytes": (32769, BAD_PARAMETER)}
        with session("password") as (caller, agent):
            for name, (size, expected) in cases.items():
                with self.subTest(name):
                    self.assertEqual(caller.ask("seal", ACCOUNT, "a5" * size), expected)
            self.assertEqual(agent.requests, [])

    def test_a_caller_that_hangs_up_withdraws_the_prompt(self):
        sealed = sealed_secret()
        with session("hold") as (caller, agent):
            caller.send("open", ACCOUNT, sealed)
            self.assertTrue(wait_until(lambda: agent.requests == [COPY]), agent.requests)
            os.kill(caller.pid, signal.SIGKILL)
            self.assertTrue(wait_until(lambda: agent.cancelled == [COPY], seconds=3),
                            "the prompt stayed open after its caller ended")
        # The guard serves the next caller as before.
        with session(agent=False) as (caller, _):
            self.assertEqual(caller.ask("available"), "ok true")


class UnderFloods(unittest.TestCase):
    """While another account floods the guard (the full list and its effect on the program
    are in run-guard-floods.sh), the owner's copy still asks once and gets the key."""

    def test_a_round_trip_while_another_account_floods(self):
        floods = [("silent", 1100, 1, 0), ("handshaken", 1100, 1, 0),
                  ("unfinished", 700, 1, 0), ("large", 12, 1, 60), ("brim", 1100, 1, 65536)]
        cases = [(kind, count, processes, extra, False)
                 for kind, count, processes, extra in floods + [("churn", 0, 4, 0)]]
        cases += [(kind, count, processes, extra, True)
                  for kind, count, processes, extra in floods]
        for kind, count, processes, extra, holding_group in cases:
            with self.subTest(kind, holding_group=holding_group), flooding(
                    kind, count, processes, extra, holding_group) as connected, session(
                    "password") as (caller, agent):
                # Only a process holding the group gets past the socket's mode.
                if connected is not None:
                    self.assertEqual(connected > 0, holding_group, connected)
                sealed = caller.ok("seal", ACCOUNT, SECRET)
                self.assertTrue(caller.ok("open", ACCOUNT, sealed) == SECRET,
                                "another key opened")
                self.assertEqual(agent.requests, [COPY])


class Refused(unittest.TestCase):
    """Callers the guard does not trust get "not available" for everything, and the owner
    is never asked."""

    def test_untrusted_callers(self):
        sealed = sealed_secret()
        with user_library() as library:
            cases = {
                "without the setgid bit": ({"program": CALLER_PLAIN}, None),
                "started under a tracer": ({"traced": True}, None),
                "a user's library mapped after start": ({}, library),
            }
            for name, (options, load) in cases.items():
                with self.subTest(name), session("password", **options) as (caller, agent):
                    if load:
                        self.assertEqual(caller.ask("available"), "ok true")
                        self.assertEqual(caller.ask("load", load), "ok")
                    self.assertEqual(caller.ask("available"), "ok false")
                    # Refused once, refused for good: the guard lets the connection go.
                    self.assertTrue(wait_until(lambda: guard_connections() == 0, seconds=5),
                                    "the guard kept a refused caller's connection")
                    self.assertEqual(caller.ask("seal", ACCOUNT, SECRET), NOT_AVAILABLE)
                    self.assertEqual(caller.ask("open", ACCOUNT, sealed), NOT_AVAILABLE)
                    self.assertEqual(caller.ask("delete", ACCOUNT), NOT_AVAILABLE)
                    self.assertEqual(agent.requests, [])

    def test_a_library_mapped_while_the_owner_is_asked(self):
        # The owner's answer covers the process as it was judged before the prompt; the
        # guard judges it again before it opens anything.
        sealed = sealed_secret()
        with user_library() as library, session("slow") as (caller, agent):
            self.assertTrue(caller.ok("open", ACCOUNT, sealed) == SECRET, "another key opened")
            self.assertEqual(caller.ask("arm", library), "ok")
            caller.send("open", ACCOUNT, sealed)
            self.assertTrue(wait_until(lambda: len(agent.requests) == 2), agent.requests)
            os.kill(caller.pid, signal.SIGUSR1)
            self.assertEqual(caller.answer(), NOT_AVAILABLE)
            self.assertEqual(agent.requests, [COPY, COPY])

    def test_no_guard_at_the_socket(self):
        with session(agent=False, socket=os.path.join(WORK, "nothing.socket")) as (caller, _):
            self.assertEqual(caller.ask("available"), "ok false")
            self.assertEqual(caller.ask("seal", ACCOUNT, SECRET), NOT_AVAILABLE)


class SealedBytes(unittest.TestCase):
    """Sealed bytes open only for the account, the user and the device key they were
    sealed for, and only after the owner's answer; bytes that do not open are refused
    without asking the owner."""

    def test_bytes_that_do_not_open(self):
        sealed = sealed_secret()
        altered = sealed[:-2] + ("00" if sealed[-2:] != "00" else "01")
        cases = {
            "moved to another account": (USER, SOCKET, OTHER_ACCOUNT, sealed, DOES_NOT_OPEN),
            "opened by another user": (USER2, SOCKET, ACCOUNT, sealed, DOES_NOT_OPEN),
            "altered": (USER, SOCKET, ACCOUNT, altered, DOES_NOT_OPEN),
        }
        for name, (user, socket, account, data, expected) in cases.items():
            with self.subTest(name), session("password", user=user, socket=socket) as (
                    caller, agent):
                self.assertEqual(caller.ask("open", account, data), expected)
                self.assertEqual(agent.requests, [])

    def test_bytes_of_another_length_are_refused_unasked(self):
        with session("password") as (caller, agent):
            # The shortest bytes of the first format hold 1 byte; the longest of the second a
            # name of 4,096 bytes and a key of 32,768.
            for size in (1, 29, 31 + 4096 + 32768 + 1):
                with self.subTest(bytes=size):
                    self.assertEqual(caller.ask("open", ACCOUNT, "01" * size), BAD_PARAMETER)
            self.assertEqual(agent.requests, [])

    def test_the_device_key(self):
        sealed = sealed_secret()
        # Kept where only root reads it, and used again by a guard started on the same state.
        self.assertEqual(os.stat(STATE).st_mode & 0o777, 0o700)
        key = os.stat(os.path.join(STATE, "device-key"))
        self.assertEqual((key.st_uid, key.st_mode & 0o777, key.st_size), (0, 0o600, 32))
        fresh = tempfile.mkdtemp(prefix="fresh-state-", dir=WORK)
        os.rmdir(fresh)
        for name, state in {"the same state": STATE, "a fresh state": fresh}.items():
            with self.subTest(name), other_guard(state) as socket, session(
                    "password", socket=socket) as (caller, agent):
                if state == STATE:
                    self.assertTrue(caller.ok("open", ACCOUNT, sealed) == SECRET,
                                    "another key opened")
                    self.assertEqual(agent.requests, [COPY])
                else:
                    self.assertEqual(caller.ask("open", ACCOUNT, sealed), DOES_NOT_OPEN)
                    self.assertEqual(agent.requests, [])

    def test_a_damaged_device_key_is_kept_and_serves_nothing(self):
        # A new key would silently make every sealed key unreadable: the guard stops.
        cases = {"short": (31, 0o600), "long": (33, 0o600), "readable by others": (32, 0o644)}
        for name, (size, mode) in cases.items():
            with self.subTest(name):
                state = tempfile.mkdtemp(prefix="damaged-state-", dir=WORK)
                key = os.path.join(state, "device-key")
                content = os.urandom(size)
                with open(key, "wb") as f:
                    f.write(content)
                os.chmod(key, mode)
                socket = os.path.join(state, "guard.socket")
                result = subprocess.run(
                    [GUARD, "--socket", socket, "--state-directory", state, "--program",
                     CALLER, "--group", GROUP, "--tpm", "none"], capture_output=True,
                    timeout=TIMEOUT)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertFalse(os.path.exists(socket))
                with open(key, "rb") as f:
                    self.assertTrue(f.read() == content, "the damaged key was changed")
                shutil.rmtree(state)


def hexed(text):
    return text.encode().hex()


def first_format(device_key, uid, account, secret):
    """Bytes of the first sealing format, which keys stored by earlier versions are in, made
    here apart from the guard's own code: HKDF-SHA256 of the device key for the user, and
    AES-256-GCM binding the format, service, account and uid."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    def framed(text):
        return len(text).to_bytes(8, "big") + text

    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
               info=b"quorlen-safe seal v1" + uid.to_bytes(4, "big")).derive(device_key)
    nonce = os.urandom(12)
    associated = b"\x01" + framed(b"com.quorlen.safe.v1") + framed(account.encode()) + \
        uid.to_bytes(4, "big")
    return (b"\x01" + nonce + AESGCM(key).encrypt(nonce, secret, associated)).hex()


class Names(unittest.TestCase):
    """Sealed bytes bind the key's name: they open only as the key of that name, and the
    owner's prompt names it, made safe for a dialog."""

    NAME = "Savings \u201cmain\u201d"
    COPY_NAMED = "Copy the Quorlen key \u201c{}\u201d for 20 seconds"
    COPY_PLAIN = "Copy this device-only Quorlen key for 20 seconds"
    DELETE_NAMED = "Delete the Quorlen key \u201c{}\u201d"
    DELETE_PLAIN = "Delete a device-only Quorlen key"

    def test_the_name_bound_opens_and_names_the_prompt_another_opens_nothing_unasked(self):
        with session("password") as (caller, agent):
            self.assertEqual(caller.ask("name", hexed(self.NAME)), "ok")
            sealed = caller.ok("seal", ACCOUNT, SECRET)
            self.assertTrue(caller.ok("open", ACCOUNT, sealed) == SECRET, "another key opened")
            self.assertEqual(agent.messages, [self.COPY_NAMED.format(self.NAME)])
            for other in ("Savings", self.NAME + " ", ""):
                with self.subTest(other=other):
                    self.assertEqual(caller.ask("name", hexed(other)), "ok")
                    self.assertEqual(caller.ask("open", ACCOUNT, sealed), NAME_CHANGED)
            self.assertEqual(agent.requests, [COPY], "a renamed key asked the owner")

    def test_a_name_is_made_safe_for_the_prompt(self):
        unsafe = "two\nlines \u202egnp.exe\u202c " + "x" * 300
        # 64 code points shown, then the ellipsis.
        shown = "two\ufffdlines \ufffdgnp.exe\ufffd " + "x" * 44 + "\u2026"
        with session("password") as (caller, agent):
            self.assertEqual(caller.ask("name", hexed(unsafe)), "ok")
            sealed = caller.ok("seal", ACCOUNT, SECRET)
            self.assertTrue(caller.ok("open", ACCOUNT, sealed) == SECRET, "another key opened")
            self.assertEqual(agent.messages, [self.COPY_NAMED.format(shown)])

    def test_keys_of_the_first_format_open_under_any_name_with_the_plain_prompt(self):
        device_key = os.urandom(32)
        state = tempfile.mkdtemp(prefix="known-key-", dir=WORK)
        os.chmod(state, 0o700)
        key_file = os.path.join(state, "device-key")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(device_key)
        uid = pwd.getpwnam(USER).pw_uid
        sealed = first_format(device_key, uid, ACCOUNT, bytes.fromhex(SECRET))
        with other_guard(state) as socket, session("password", socket=socket) as (caller, agent):
            self.assertEqual(caller.ask("name", hexed("whatever the window shows")), "ok")
            self.assertTrue(caller.ok("open", ACCOUNT, sealed) == SECRET, "another key opened")
            self.assertEqual(agent.messages, [self.COPY_PLAIN])
        shutil.rmtree(state)

    def test_a_delete_names_the_key_only_when_its_bytes_bind_that_name(self):
        with session("password") as (caller, agent):
            self.assertEqual(caller.ask("name", hexed(self.NAME)), "ok")
            sealed = caller.ok("seal", ACCOUNT, SECRET)
            self.assertEqual(caller.ask("delete", ACCOUNT, sealed), "ok")
            self.assertEqual(caller.ask("delete", ACCOUNT), "ok")
            self.assertEqual(caller.ask("name", hexed("Savings")), "ok")
            self.assertEqual(caller.ask("delete", ACCOUNT, sealed), "ok")
            self.assertEqual(agent.messages, [self.DELETE_NAMED.format(self.NAME),
                                              self.DELETE_PLAIN, self.DELETE_PLAIN])


if __name__ == "__main__":
    unittest.main(verbosity=2)
