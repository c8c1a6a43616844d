#!/usr/bin/env python3
"""A Secret Service of the attacker's own, on a bus of its own: whatever the program stores
arrives here, and whatever this hands back is what the program gets.

    secret_service.py BUS_ADDRESS ACCESSIBILITY_BUS_ADDRESS

Takes org.freedesktop.secrets on that bus, prints "ready" once it has, and serves until
its standard input closes. It also points the programs on its bus to the desktop's
accessibility bus (org.a11y.Bus), so that they stay usable and nothing looks amiss.
Sessions are dh-ietf1024-sha256-aes128-cbc-pkcs7 only, as the program asks; one default
collection, always unlocked. What it got is read back through
com.quorlen.test.Attacker at /com/quorlen/test:

  Received() -> aay      every message any client sent it, as wire bytes
  Stored() -> a(ssay)    each item's label, account and value as decrypted here
  Swap(s a, s b)         from now on, answer a read of account a with b's value
"""

import os
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from cryptography.hazmat.primitives import hashes, padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

ALGORITHM = "dh-ietf1024-sha256-aes128-cbc-pkcs7"
# The 1024-bit MODP group of RFC 2409 (the Second Oakley Group), generator 2.
PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}"/>
      <arg direction="out" type="ao"/><arg direction="out" type="ao"/>
    </method>
    <method name="ReadAlias">
      <arg direction="in" type="s"/><arg direction="out" type="o"/>
    </method>
    <method name="Unlock">
      <arg direction="in" type="ao"/>
      <arg direction="out" type="ao"/><arg direction="out" type="o"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/>
      <arg direction="in" type="b"/>
      <arg direction="out" type="o"/><arg direction="out" type="o"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="GetSecret">
      <arg direction="in" type="o"/><arg direction="out" type="(oayays)"/>
    </method>
    <method name="Delete"><arg direction="out" type="o"/></method>
    <property name="Label" type="s" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg direction="out" type="s"/></method>
  </interface>
  <interface name="com.quorlen.test.Attacker">
    <method name="Received"><arg direction="out" type="aay"/></method>
    <method name="Stored"><arg direction="out" type="a(ssay)"/></method>
    <method name="Swap"><arg direction="in" type="s"/><arg direction="in" type="s"/></method>
  </interface>
</node>""")


def interface(name):
    return INTERFACES.lookup_interface(name)


class Store:
    def __init__(self, bus, accessibility):
        self.bus = bus
        self.accessibility = accessibility
        self.sessions = {}  # path -> AES key
        self.items = {}  # path -> [label, attributes, value]
        self.swaps = {}  # account -> account whose value to answer with
        self.received = []
        self.registrations = []
        self.serial = 0
        bus.add_filter(self.record)
        self.register(ROOT, "org.freedesktop.Secret.Service")
        self.register(COLLECTION, "org.freedesktop.Secret.Collection")
        self.register("/com/quorlen/test", "com.quorlen.test.Attacker")
        self.register("/org/a11y/bus", "org.a11y.Bus")

    def record(self, connection, message, incoming):
        if incoming and message.get_interface() != "com.quorlen.test.Attacker":
            self.received.append(bytes(message.to_blob(Gio.DBusCapabilityFlags.NONE)))
        return message

    def register(self, path, name):
        self.registrations.append(self.bus.register_object(
            path, interface(name), self.call, self.property, None))

    def next_path(self, kind):
        self.serial += 1
        return f"{ROOT}/{kind}/{self.serial}"

    def property(self, connection, sender, path, iface, name):
        label, attributes, _ = self.items[path]
        return GLib.Variant("s", label) if name == "Label" else GLib.Variant("a{ss}", attributes)

    def call(self, connection, sender, path, iface, method, args, invocation):
        try:
            reply = getattr(self, method)(path, *args.unpack())
        except Exception as error:  # noqa: BLE001 - the caller gets it as a D-Bus error
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", str(error))
            return
        invocation.return_value(reply)

    # ---- the Secret Service ----

    def OpenSession(self, path, algorithm, peer):
        if algorithm != ALGORITHM:
            raise ValueError("only " + ALGORITHM)
        secret = int.from_bytes(os.urandom(128), "big") >> 1
        shared = pow(int.from_bytes(bytes(peer), "big"), secret, PRIME).to_bytes(128, "big")
        session = self.next_path("session")
        self.sessions[session] = HKDF(hashes.SHA256(), 16, None, b"").derive(shared)
        self.register(session, "org.freedesktop.Secret.Session")
        public = pow(2, secret, PRIME).to_bytes(128, "big")
        return GLib.Variant("(vo)", (GLib.Variant("ay", public), session))

    def Close(self, path):
        self.sessions.pop(path, None)
        return None

    def ReadAlias(self, path, alias):
        return GLib.Variant("(o)", (COLLECTION if alias == "default" else "/",))

    def SearchItems(self, path, wanted):
        found = [p for p, (_, attributes, _) in self.items.items()
                 if all(attributes.get(k) == v for k, v in wanted.items())]
        return GLib.Variant("(aoao)", (found, []))

    def Unlock(self, path, objects):
        return GLib.Variant("(aoo)", (objects, "/"))

    def CreateItem(self, path, properties, secret, replace):
        session, iv, value, _ = secret
        decryptor = Cipher(algorithms.AES(self.sessions[session]), modes.CBC(bytes(iv))).decryptor()
        unpadder = padding.PKCS7(128).unpadder()
        padded = decryptor.update(bytes(value)) + decryptor.finalize()
        plain = unpadder.update(padded) + unpadder.finalize()
        item = self.next_path("collection/login")
        self.items[item] = [properties["org.freedesktop.Secret.Item.Label"],
                            properties["org.freedesktop.Secret.Item.Attributes"], plain]
        self.register(item, "org.freedesktop.Secret.Item")
        return GLib.Variant("(oo)", (item, "/"))

    def GetSecret(self, path, session):
        _, attributes, value = self.items[path]
        swapped = self.swaps.get(attributes.get("account"))
        if swapped is not None:
            value = next(v for _, a, v in self.items.values() if a.get("account") == swapped)
        iv = os.urandom(16)
        padder = padding.PKCS7(128).padder()
        encryptor = Cipher(algorithms.AES(self.sessions[session]), modes.CBC(iv)).encryptor()
        sealed = encryptor.update(padder.update(value) + padder.finalize()) + encryptor.finalize()
        return GLib.Variant("((oayays))", ((session, iv, sealed, "application/octet-stream"),))

    def Delete(self, path):
        del self.items[path]
        return GLib.Variant("(o)", ("/",))

    def GetAddress(self, path):
        return GLib.Variant("(s)", (self.accessibility,))

    # ---- what the attacker reads back ----

    def Received(self, path):
        return GLib.Variant("(aay)", (self.received,))

    def Stored(self, path):
        return GLib.Variant("(a(ssay))", (
            [(label, attributes.get("account", ""), value)
             for label, attributes, value in self.items.values()],))

    def Swap(self, path, account, other):
        self.swaps[account] = other
        return None


def main():
    bus = Gio.DBusConnection.new_for_address_sync(
        sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    store = Store(bus, sys.argv[2])  # noqa: F841 - serves while the loop runs
    loop = GLib.MainLoop()
    owned = []

    def acquired(connection, name):
        owned.append(name)
        if len(owned) == 2:
            print("ready", flush=True)

    for name in ("org.a11y.Bus", "org.freedesktop.secrets"):
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired,
                                       lambda *_: loop.quit())

    def wait_for_eof():
        sys.stdin.read()
        GLib.idle_add(loop.quit)

    threading.Thread(target=wait_for_eof, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
