#!/usr/bin/env python3
"""The device key held by a TPM: guards reaching software TPMs through the swtpm TCTI, each
started here on private sockets and state folders, and driven by the setgid caller as the
test user, with polkitd and the scripted agent (see guard_harness.py).

Run as root by run-tpm.sh. A software TPM serves one client at a time, so each TPM here has
at most one guard (or --status) on it at once.
"""
import os
import re
import shutil
import tempfile
import unittest

from guard_harness import (ACCOUNT, COPY, NOT_AVAILABLE, SECRET, WORK, Guard, SoftwareTpm,
                           guard_status, session, wait_until)

FILE_KEY = "device-key"
SEALED_KEY = "device-key.tpm"


def places_holding(pid, secret):
    """Each readable mapping of process `pid` that holds either half of `secret`, with its
    smaps fields. Halves, since freed memory keeps a secret less its first bytes."""
    places, fields, start = [], {}, None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            found = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+)", line)
            if found:
                start = found
                fields[start] = {"Locked": 0, "VmFlags": ""}
            elif line.startswith(("Locked:", "VmFlags:")):
                name, _, value = line.partition(":")
                fields[start][name] = int(value.split()[0]) if name == "Locked" else value
    with open(f"/proc/{pid}/mem", "rb", 0) as memory:
        for mapping, info in fields.items():
            low, high = int(mapping.group(1), 16), int(mapping.group(2), 16)
            # Past the size of anything the guard maps: a sanitizer's reserved shadow memory.
            if "r" not in mapping.group(3) or high - low > 1 << 30:
                continue
            try:
                memory.seek(low)
                data = memory.read(high - low)
            except OSError:
                continue
            half = len(secret) // 2
            if secret[:half] in data or secret[half:] in data:
                places.append((mapping.group(0), info))
    return places


def seal(guard):
    with session(agent=False, socket=guard.socket) as (caller, _):
        return caller.ok("seal", ACCOUNT, SECRET)


class TpmCase(unittest.TestCase):
    def setUp(self):
        self.tpm = SoftwareTpm()
        self.folder = tempfile.mkdtemp(prefix="tpm-state-", dir=WORK)
        self.state = os.path.join(self.folder, "state")

    def tearDown(self):
        self.tpm.close()
        shutil.rmtree(self.folder)

    def guard(self, tcti=None):
        return Guard(self.state, "--tpm", tcti or self.tpm.tcti)

    def assertOpens(self, guard, sealed):
        with session("password", socket=guard.socket) as (caller, agent):
            self.assertTrue(caller.ok("open", ACCOUNT, sealed) == SECRET, "another key opened")
            self.assertEqual(agent.requests, [COPY])

    def assertServesNothing(self, guard, sealed):
        """Open and Seal answer unavailable, and the owner is not asked for nothing."""
        with session("password", socket=guard.socket) as (caller, agent):
            self.assertEqual(caller.ask("open", ACCOUNT, sealed), NOT_AVAILABLE)
            self.assertEqual(caller.ask("seal", ACCOUNT, SECRET), NOT_AVAILABLE)
            self.assertEqual(agent.requests, [])

    def files(self):
        return sorted(os.listdir(self.state))

    def sealed_key(self):
        with open(os.path.join(self.state, SEALED_KEY), "rb") as f:
            return f.read()


class HeldByTheTpm(TpmCase):
    def test_round_trip_one_unseal_per_start_and_status(self):
        with self.guard() as guard:
            self.assertIn(f"device key: TPM {self.state}/{SEALED_KEY} (made now", guard.log())
            sealed = seal(guard)
            for _ in range(3):
                self.assertOpens(guard, sealed)
            log = guard.stop()
        self.assertIn("unsealed the device key 1 time(s) since start", log)
        self.assertTrue(bytes.fromhex(SECRET)[1:] not in log.encode(), "the guard logged the key")
        self.assertEqual(self.files(), [SEALED_KEY])
        info = os.stat(os.path.join(self.state, SEALED_KEY))
        self.assertEqual((info.st_uid, info.st_mode & 0o777), (0, 0o600))

        self.assertEqual(guard_status(self.state, "--tpm", self.tpm.tcti),
                         (0, f"device key: TPM {self.state}/{SEALED_KEY} "
                             "(unsealed; 1 unseal since start)"))
        # The same TPM at the next start opens what was sealed before.
        with self.guard() as guard:
            self.assertOpens(guard, sealed)

    def test_a_state_folder_moved_elsewhere_opens_nothing(self):
        with self.guard() as guard:
            sealed = seal(guard)
        before = self.sealed_key()
        with SoftwareTpm() as other:
            cases = {"another TPM": (other.tcti, "the TPM does not unseal it"),
                     "no TPM": ("none", "no TPM on this machine"),
                     "a TPM that does not answer": (
                         f"swtpm:path={self.folder}/nothing.socket", "the TPM does not answer")}
            for name, (tcti, why) in cases.items():
                with self.subTest(name):
                    code, line = guard_status(self.state, "--tpm", tcti)
                    self.assertEqual(code, 1, line)
                    self.assertTrue(line.startswith("device key: TPM ") and why in line, line)
                    with self.guard(tcti) as guard:
                        self.assertServesNothing(guard, sealed)
                    # Never a file key in its place, and the sealed key left as it was.
                    self.assertEqual(self.files(), [SEALED_KEY])
                    self.assertTrue(self.sealed_key() == before, "the sealed key was changed")

    def test_a_tpm_that_goes_away_closes_the_key_until_the_next_start(self):
        with self.guard() as guard:
            sealed = seal(guard)
            with session("slow", socket=guard.socket) as (caller, agent):
                self.assertTrue(caller.ok("open", ACCOUNT, sealed) == SECRET)
                # Gone while the owner is asked: the answer opens nothing.
                caller.send("open", ACCOUNT, sealed)
                self.assertTrue(wait_until(lambda: len(agent.requests) == 2), agent.requests)
                self.tpm.kill()
                self.assertEqual(caller.answer(), NOT_AVAILABLE)
            self.assertServesNothing(guard, sealed)
            # Back again, the TPM is not taken on trust by a guard that lost it.
            self.tpm.start()
            self.assertServesNothing(guard, sealed)
            log = guard.stop()
        self.assertIn("the TPM stopped answering", log)
        self.assertEqual(self.files(), [SEALED_KEY])
        with self.guard() as guard:
            self.assertOpens(guard, sealed)


class MovedIntoTheTpm(TpmCase):
    def test_a_machine_that_gains_a_tpm_keeps_opening_its_keys(self):
        with Guard(self.state) as guard:
            self.assertIn(f"device key: file {self.state}/{FILE_KEY}", guard.log())
            sealed = seal(guard)
        self.assertEqual(guard_status(self.state), (0, f"device key: file {self.state}/{FILE_KEY}"))
        with open(os.path.join(self.state, FILE_KEY), "rb") as f:
            file_key = f.read()

        # A TPM that does not answer leaves the file key in use, and in place.
        with self.guard(f"swtpm:path={self.folder}/nothing.socket") as guard:
            self.assertIn("not moved into the TPM", guard.log())
            self.assertOpens(guard, sealed)
        self.assertEqual(self.files(), [FILE_KEY])

        with self.guard() as guard:
            self.assertIn(f"(moved from {self.state}/{FILE_KEY}, now removed; 1 unseal",
                          guard.log())
            self.assertOpens(guard, sealed)
        self.assertEqual(self.files(), [SEALED_KEY])

        # Stopped after the sealed copy was in place but before the file went: the next start
        # removes the file, since it holds the very key the TPM unseals.
        path = os.path.join(self.state, FILE_KEY)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(file_key)
        with self.guard() as guard:
            self.assertIn("the file key it was moved from is now removed", guard.log())
            self.assertOpens(guard, sealed)
        self.assertEqual(self.files(), [SEALED_KEY])

    def test_the_device_key_lives_only_in_locked_memory_left_out_of_core_dumps(self):
        self.assertEqual(guard_status(self.state)[0], 0)
        with open(os.path.join(self.state, FILE_KEY), "rb") as f:
            file_key = f.read()
        # A sanitizer build's mlock does nothing; the dump exclusion still holds there.
        locking = not any(name.endswith("SAN_OPTIONS") for name in os.environ)
        starts = {"device key: file": "none", "moved from": self.tpm.tcti,
                  "(unsealed;": self.tpm.tcti}
        for start, tcti in starts.items():
            with self.subTest(start), self.guard(tcti) as guard:
                self.assertIn(start, guard.log())
                self.assertOpens(guard, seal(guard))
                places = places_holding(guard.process.pid, file_key)
                self.assertTrue(places, "the key is nowhere in the guard")
                for mapping, info in places:
                    self.assertIn(" dd", info["VmFlags"], f"{mapping} goes into a core dump")
                    if locking:
                        self.assertGreater(info["Locked"], 0, f"{mapping} may be swapped out")


if __name__ == "__main__":
    unittest.main(verbosity=2)
