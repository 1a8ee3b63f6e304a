# SPDX-License-Identifier: MIT
"""kovra run with a pseudo-terminal as its controlling terminal, for what it asks at a
terminal. Standard input is /dev/null and standard output and error are pipes, so what shows
on the terminal can only have gone through /dev/tty.

    with kovra.tty("login", env={"VLT_PASSWORD": None}) as t:
        t.expect("Master password: ")
        t.type("secret")
    assert t.returncode == 0 and b"secret" not in t.screen
"""

from __future__ import annotations

import fcntl
import os
import select
import signal
import subprocess
import termios
import time


class TtySession:
    def __init__(self, argv, env, cwd, timeout: float = 30):
        self.timeout = timeout
        self.master, self._slave = os.openpty()
        slave = self._slave

        def controlling_terminal():
            # Popen has already made the child a session leader (start_new_session), so the
            # pseudo-terminal becomes its controlling terminal, as a login shell's would be.
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            # Every signal acts by default, whatever the test runner ignores (some ignore
            # SIGALRM), as for a program started from an interactive shell.
            for sig in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
                try:
                    signal.signal(sig, signal.SIG_DFL)
                except (OSError, ValueError):
                    pass  # one the C library keeps for itself

        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True, pass_fds=(slave,),
                                     preexec_fn=controlling_terminal)
        self.screen = b""  # everything written to the terminal so far, echo included
        self.returncode: int | None = None
        self.echo_at_exit: bool | None = None  # whether the terminal echoed once kovra ended
        self.stdout = self.stderr = b""

    def _read(self, wait: float) -> bool:
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError:
            return False
        self.screen += data
        return bool(data)

    def expect(self, text: str, times: int = 1) -> None:
        """Waits until the terminal has shown `text` `times` times in all (a prompt asked again
        may follow the line before it at once, so counting is surer than clearing the screen)."""
        want = text.encode()
        deadline = time.monotonic() + self.timeout
        while self.screen.count(want) < times:
            if time.monotonic() > deadline or (self.proc.poll() is not None and not self._read(0.2)):
                raise AssertionError(f"terminal never showed {text!r}; it shows {self.screen!r}; "
                                     f"stderr {self.proc.stderr.read() if self.proc.poll() is not None else b''!r}")
            self._read(0.1)

    def type(self, line: str) -> None:
        os.write(self.master, line.encode() + b"\n")

    def send(self, data: bytes) -> None:
        os.write(self.master, data)

    def echo_on(self) -> bool:
        return bool(termios.tcgetattr(self._slave)[3] & termios.ECHO)

    def wait(self) -> int:
        try:
            out, err = self.proc.communicate(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError(f"kovra did not finish; the terminal shows {self.screen!r}")
        while self._read(0.05):
            pass
        self.stdout, self.stderr = out, err
        self.returncode = self.proc.returncode
        self.echo_at_exit = self.echo_on()
        return self.returncode

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self) -> "TtySession":
        return self

    def __exit__(self, kind, value, tb) -> None:
        try:
            if kind is None and self.returncode is None:
                self.wait()
        finally:
            self.close()
