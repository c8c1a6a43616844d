"""The program with its key guard keeping the device key in a TPM: a software TPM stands in
for the machine's /dev/tpmrm0 (harness.sh --tpm). Adding, copying and deleting work as with
the key file."""

import os
import secrets
import unittest

import flows


class DeviceKeyInTheTpm(flows.FlowTest):
    session = "tpm"

    def test_add_copy_and_delete_with_the_device_key_in_the_tpm(self):
        with open(os.environ["QUORLEN_E2E_GUARD_LOG"]) as log:
            self.assertIn("device key: TPM", log.read(), "the guard does not use the TPM")
        self.add_copy_and_delete("held by the tpm", "tpm-" + secrets.token_hex(12))


if __name__ == "__main__":
    unittest.main()
