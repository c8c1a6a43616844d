"""What the helpers that start something in the session share: a block that stops what it
started, and the end of a process."""

import subprocess


class StoppedAtExit:
    """Use as a context manager: the block's end calls stop(), so a failed test leaves
    nothing of it running for the next one."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def stop_process(process, seconds=5):
    """Ends a process started here if it still runs: SIGTERM, and SIGKILL after `seconds`."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
