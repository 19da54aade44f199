#!/usr/bin/env python3
"""Secret entry of the vimo tool at a terminal (a pty): typed twice without echo, the two entries
must match, and the terminal is restored on every way out, Ctrl-C included; a stop (Ctrl-Z) gives
the terminal back and the continuation (fg) turns echo off again; a core dump at the prompt holds
no entry.
Usage: tool_terminal_test.py TOOL"""
import fcntl
import os
import resource
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time


def shell(report, commands, where, arguments):
    """Runs the command as a job of its own on this process's terminal (its standard input), as a
    shell with job control does, in the foreground or the background. When the job stops, takes
    the terminal back and reports 'stopped SIGNAL ECHO' (ECHO 1 if the terminal echoes then), then
    continues the job as the next line of `commands` says: 'fg' gives it the terminal first, 'bg'
    does not. Reports 'started PID' first and 'ended CODE' at the end."""
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # a shell changes the terminal from anywhere

    def job():
        os.setpgid(0, 0)
        if where == "fg":
            os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)

    child = subprocess.Popen(arguments, preexec_fn=job)
    os.write(report, b"started %d\n" % child.pid)
    while True:
        _, status = os.waitpid(child.pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            os.write(report, b"ended %d\n" % os.waitstatus_to_exitcode(status))
            return
        os.tcsetpgrp(0, os.getpgrp())
        echo = bool(termios.tcgetattr(0)[3] & termios.ECHO)
        os.write(report, b"stopped %d %d\n" % (os.WSTOPSIG(status), echo))
        command = commands.readline().strip()
        if command == "fg":
            os.tcsetpgrp(0, child.pid)
        os.killpg(child.pid, signal.SIGCONT)


if sys.argv[1] == "--shell":
    shell(int(sys.argv[2]), os.fdopen(int(sys.argv[3])), sys.argv[4], sys.argv[5:])
    sys.exit(0)

tool = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp()
environment = dict(os.environ, VIMO_STORE=work + "/attributes.db",
                   VIMO_KEY_FILE=work + "/secret.key")
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(name)
        print("FAIL", name, detail)


class Session:
    """The tool run with a pty as its controlling terminal and standard streams. The test keeps
    the terminal's side open too, so that its settings can be read after the tool has ended."""

    def __init__(self, *arguments, command=None, cwd=None, cores=False, pass_fds=()):
        self.master, self.terminal = os.openpty()
        terminal = self.terminal

        def own_terminal():
            os.setsid()
            fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
            if cores:
                limit = resource.getrlimit(resource.RLIMIT_CORE)[1]
                resource.setrlimit(resource.RLIMIT_CORE, (limit, limit))

        self.process = subprocess.Popen(command or [tool, *arguments], stdin=terminal,
                                        stdout=terminal, stderr=terminal, env=environment,
                                        cwd=cwd, pass_fds=pass_fds, preexec_fn=own_terminal)
        self.seen = b""

    def wait_for(self, text, seconds=10, count=1):
        """Waits until the tool has written `text` `count` times; returns whether it has."""
        deadline = time.monotonic() + seconds
        while self.seen.count(text) < count and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        return self.seen.count(text) >= count

    def type(self, text):
        os.write(self.master, text)

    def echo_on(self):
        return bool(termios.tcgetattr(self.terminal)[3] & termios.ECHO)

    def set_echo(self):
        """Turns echo on, as a shell does when it takes the terminal back."""
        attributes = termios.tcgetattr(self.terminal)
        attributes[3] |= termios.ECHO
        termios.tcsetattr(self.terminal, termios.TCSANOW, attributes)

    def finish(self):
        """Waits for the tool; returns its exit code. echo_after tells the terminal's echo then."""
        try:
            code = self.process.wait(timeout=10)
            self.echo_after = self.echo_on()
            return code
        finally:
            self.wait_for(b"\0", 0.2)  # what is left to read
            os.close(self.master)
            os.close(self.terminal)


class Job(Session):
    """The tool run as a job of the shell above on a pty, in the foreground or the background."""

    def __init__(self, where, *arguments):
        self.reports, report = os.pipe()
        orders, self.orders = os.pipe()
        super().__init__(command=[sys.executable, __file__, "--shell", str(report), str(orders),
                                  where, tool, *arguments], pass_fds=(report, orders))
        os.close(report)
        os.close(orders)
        self.reported = b""
        self.pid = int(self.next_report().split()[1])

    def next_report(self, seconds=10):
        """The shell's next line: 'stopped SIGNAL ECHO' or 'ended CODE'; None if none comes."""
        deadline = time.monotonic() + seconds
        while b"\n" not in self.reported and time.monotonic() < deadline:
            if select.select([self.reports], [], [], 0.1)[0]:
                more = os.read(self.reports, 100)
                if not more:
                    break
                self.reported += more
        line, _, self.reported = self.reported.partition(b"\n")
        return line.decode() or None

    def resume(self, where):
        os.write(self.orders, where.encode() + b"\n")

    def finish(self):
        """Waits for the tool's end; returns its exit code, or None."""
        report = self.next_report()
        self.echo_after = self.echo_on()
        self.process.wait(timeout=10)
        self.wait_for(b"\0", 0.2)
        for descriptor in (self.master, self.terminal, self.reports, self.orders):
            os.close(descriptor)
        return int(report.split()[1]) if report and report.startswith("ended") else None


def stored_secret():
    result = subprocess.run([tool, "get-secret", "a:/s"], capture_output=True, env=environment)
    return result.stdout


subprocess.run([tool, "set-secret", "a:/s"], input=b"old\n", env=environment, check=True)

# Typed twice, the same: stored, echo off while typing, on again after.
session = Session("set-secret", "a:/s")
check("the first prompt", session.wait_for(b"secret for a:/s: "))
check("no echo at the prompt", not session.echo_on())
session.type(b"typed\r")  # Enter
check("the second prompt", session.wait_for(b"again: "))
session.type(b"typed\r")  # Enter
check("matching entries are stored", session.finish() == 0)
check("the secret typed, without its line end", stored_secret() == b"typed\n", stored_secret())
check("the typed secret was not echoed", b"typed" not in session.seen, session.seen)

# Entries that differ, an empty entry and end of input: refused, the old secret kept.
for name, first, second, refusal in [
        ("entries that differ", b"one\n", b"two\n", b"the two entries differ"),
        ("an empty entry", b"\n", b"\n", b"no secret given"),
        ("end of input", b"\x04", b"\x04", b"no secret given")]:
    subprocess.run([tool, "set-secret", "a:/s"], input=b"kept\n", env=environment, check=True)
    session = Session("set-secret", "a:/s")
    session.wait_for(b"secret for a:/s: ")
    session.type(first)
    session.wait_for(b"again: ")
    session.type(second)
    code = session.finish()
    check(name + " answers 8", code == 8, code)
    check(name + " says why", refusal in session.seen, session.seen)
    check(name + " keeps the secret", stored_secret() == b"kept\n", stored_secret())
    check(name + " leaves echo on", session.echo_after)

# --allow-empty takes an empty entry typed twice.
session = Session("set-secret", "--allow-empty", "a:/s")
session.wait_for(b"secret for a:/s: ")
session.type(b"\n")
session.wait_for(b"again: ")
session.type(b"\n")
check("--allow-empty at a terminal", session.finish() == 0)
check("--allow-empty stored the empty secret", stored_secret() == b"\n", stored_secret())

# Ctrl-C, and a termination request, at either prompt: the process ends by the signal, the
# secret is unchanged and the terminal has its echo back.
for name, prompt, stop in [("Ctrl-C at the first prompt", b"secret for", b"\x03"),
                           ("Ctrl-C at the second prompt", b"again: ", b"\x03"),
                           ("SIGTERM at the prompt", b"secret for", None)]:
    subprocess.run([tool, "set-secret", "a:/s"], input=b"kept\n", env=environment, check=True)
    session = Session("set-secret", "a:/s")
    session.wait_for(b"secret for")
    if prompt == b"again: ":
        session.type(b"half\n")
        session.wait_for(prompt)
    check(name + ": echo off before", not session.echo_on())
    # Let the tool reach its read of the terminal first: ThreadSanitizer holds back a signal that
    # arrives just before a blocking call until the call returns, which here is never.
    time.sleep(0.2)
    if stop is None:
        session.process.send_signal(signal.SIGTERM)
    else:
        session.type(stop)
    code = session.finish()
    wanted = -signal.SIGTERM if stop is None else -signal.SIGINT
    check(name + " ends the tool by the signal", code == wanted, code)
    check(name + " restores echo", session.echo_after)
    check(name + " keeps the secret", stored_secret() == b"kept\n", stored_secret())

# Stops at either prompt: the terminal echoes while the tool is stopped, and once continued in
# the foreground (fg) the tool turns echo off again and shows its prompt again; what was typed
# before the stop is dropped. Ctrl-Z is caught; SIGSTOP is not, and the shell that takes the
# terminal turns echo on. Continued in the background (bg), the tool leaves the terminal alone and
# stops at its read until fg; started in the background, it stops before it turns echo off.
PROMPTS = [b"secret for a:/s: ", b"again: "]
CTRL_Z = (b"\x1a", signal.SIGTSTP)
SIGSTOP = ("SIGSTOP", signal.SIGSTOP)
IN_BACKGROUND = [("bg", signal.SIGTTIN)]
for name, where, at, stops in [
        ("Ctrl-Z twice at the first prompt", "fg", 0, [CTRL_Z, CTRL_Z]),
        ("Ctrl-Z at the second prompt", "fg", 1, [CTRL_Z]),
        ("SIGSTOP at the second prompt", "fg", 1, [SIGSTOP]),
        ("Ctrl-Z, then bg, then fg", "fg", 0, [CTRL_Z, ("bg", signal.SIGTTIN)]),
        ("started in the background", "bg", 0, [("bg", signal.SIGTTOU)])]:
    subprocess.run([tool, "set-secret", "a:/s"], input=b"kept\n", env=environment, check=True)
    session = Job(where, "set-secret", "a:/s")
    if where == "fg":
        check(name + ": the first prompt", session.wait_for(PROMPTS[0]))
        if at == 1:
            session.type(b"typed\r")
            check(name + ": the second prompt", session.wait_for(PROMPTS[1]))
    for number, (stop, stopped_by) in enumerate(stops):
        shown = session.seen.count(PROMPTS[at])
        if stop != "bg":
            # Half an entry is dropped with the stop: one that Ctrl-D passed to the tool's read,
            # or, as SIGSTOP does not flush the terminal's input, one that lies there still.
            session.type(b"half" if stop == "SIGSTOP" else b"half\x04")
            time.sleep(0.2)  # the tool waits in its read of the terminal (see above)
            if stop == "SIGSTOP":
                os.kill(session.pid, signal.SIGSTOP)
            else:
                session.type(stop)
        report = session.next_report()
        echo = int(stopped_by != signal.SIGSTOP)
        check(f"{name}: stop {number}, by {stopped_by.name}, the terminal echoing",
              report == f"stopped {int(stopped_by)} {echo}", report)
        check(f"{name}: stop {number}, no prompt before it", session.seen.count(PROMPTS[at]) == shown)
        if stopped_by == signal.SIGSTOP:
            session.set_echo()
        if stops[number + 1:number + 2] == IN_BACKGROUND:
            session.resume("bg")
            continue
        session.resume("fg")
        check(f"{name}: stop {number}, the prompt again after fg",
              session.wait_for(PROMPTS[at], count=shown + 1), session.seen)
        check(f"{name}: stop {number}, no echo after fg", not session.echo_on())
    if at == 0:
        session.type(b"typed\r")
        check(name + ": the second prompt after the stops", session.wait_for(PROMPTS[1]))
    session.type(b"typed\r")
    code = session.finish()
    check(name + ": stored", code == 0, code)
    check(name + ": the entries typed after the stop", stored_secret() == b"typed\n",
          stored_secret())
    check(name + ": never echoed", b"typed" not in session.seen and b"half" not in session.seen,
          session.seen)
    check(name + ": echo on after", session.echo_after)



def holders(pid, entry):
    """The mappings of process `pid` whose bytes hold `entry`, as (address, left out of core dumps:
    VmFlags 'dd'); None if its memory cannot be read. Mappings of more than 256 MiB (a sanitizer's
    shadow memory) are passed over."""
    mappings = []
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                start, end = (int(address, 16) for address in fields[0].split("-"))
                mappings.append([start, end, fields[1], []])
            elif fields[0] == "VmFlags:":
                mappings[-1][3] = fields[1:]
    found = []
    try:
        with open(f"/proc/{pid}/mem", "rb", 0) as memory:
            for start, end, permissions, flags in mappings:
                if permissions[0] != "r" or end - start > 256 << 20:
                    continue
                try:
                    memory.seek(start)
                    if entry in memory.read(end - start):
                        found.append((hex(start), "dd" in flags))
                except OSError:
                    continue  # [vvar] and the like
    except PermissionError:
        return None
    return found


# Ctrl-\ (SIGQUIT) at the second prompt ends the tool by the signal, and no core dump holds the
# first entry: the tool writes none at all, as it is not dumpable, where a process that is
# writes one (checked first, so that the check means something where cores are written to the
# folder, core_pattern a plain name). Meanwhile every copy of the entry in the tool's memory lies
# in memory that a dump would leave out, whichever dumper reads it.
with open("/proc/sys/kernel/core_pattern") as pattern:
    plain_core_name = not any(c in pattern.read().strip() for c in "|/")
cores = tempfile.mkdtemp()
Session(command=[sys.executable, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGQUIT)"],
        cwd=cores, cores=True).finish()
dumped = os.listdir(cores)
for left in dumped:
    os.remove(os.path.join(cores, left))
if not (plain_core_name and dumped):
    print("core dumps are not written to the folder here: only the memory of the entry is checked")
entry = b"Qz%dXk" % (os.getpid() % 100000)  # short enough for a string object of its own
subprocess.run([tool, "set-secret", "a:/s"], input=b"kept\n", env=environment, check=True)
session = Session("set-secret", "a:/s", cwd=cores, cores=True)
session.wait_for(PROMPTS[0])
session.type(entry + b"\r")
check("the second prompt, for the core", session.wait_for(PROMPTS[1]))
held = holders(session.process.pid, entry)
if held is None:
    print("the tool's memory cannot be read here: its copies of the entry are not checked")
else:
    check("the entry is in the tool's memory", held, held)
    check("each copy of the entry is left out of core dumps", all(dd for _, dd in held), held)
time.sleep(0.2)  # the tool waits in its read of the terminal (see above)
session.type(b"\x1c")  # Ctrl-\
code = session.finish()
check("Ctrl-\\ ends the tool by SIGQUIT", code == -signal.SIGQUIT, code)
check("Ctrl-\\ restores echo", session.echo_after)
check("Ctrl-\\ keeps the secret", stored_secret() == b"kept\n", stored_secret())
left = os.listdir(cores)
check("no core dump of the tool", not left, left)
check("no file holds the entry",
      not any(entry in open(os.path.join(cores, name), "rb").read() for name in left), left)
subprocess.run(["rm", "-rf", cores], check=True)

subprocess.run(["rm", "-rf", work], check=True)
print("tool at a terminal:", "all passed" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
