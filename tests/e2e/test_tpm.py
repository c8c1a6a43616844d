"""The program with its key guard keeping the device key in a TPM: a software TPM stands in
for the machine's /dev/tpmrm0 (harness.sh --tpm). Adding, copying and deleting work as with
the key file."""

import os
import secrets
import unittest

import atspi
import flows
from flows import COPIED, COPY_ACTION, DELETE_ACTION
from test_delete import CONFIRM


class DeviceKeyInTheTpm(flows.FlowTest):
    session = "tpm"

    def test_add_copy_and_delete_with_the_device_key_in_the_tpm(self):
        with open(os.environ["QUORLEN_E2E_GUARD_LOG"]) as log:
            self.assertIn("device key: TPM", log.read(), "the guard does not use the TPM")
        secret = "tpm-" + secrets.token_hex(12)
        run, app, window = self.launch()
        flows.add_key(app, window, "held by the tpm", secret)
        agent = self.agent(run, "password")
        self.copy(window, agent, "held by the tpm", COPIED)
        self.assertClipboardHolds(secret, "the copy reached the clipboard")

        atspi.press(window, flows.DELETE)
        alert = atspi.alert(app)
        self.assertEqual(atspi.name(alert), CONFIRM)
        atspi.press(alert, "Delete")
        flows.wait_status(window, flows.EMPTY_STORE)
        self.assertEqual(agent.requests, [COPY_ACTION, DELETE_ACTION])
        self.assertEqual(self.store.keys(), [])


if __name__ == "__main__":
    unittest.main()
