#!/usr/bin/env python3
"""Runs a program under the seccomp filters that a unit's settings describe.

  seccomp_exec.py SPEC -- PROGRAM ARG...

SPEC is JSON: "filters", the unit's SystemCallFilter= lines in order; "errno", its
SystemCallErrorNumber= (the default action for a call the list leaves out; without it the
process is killed, as systemd does); "settings", the other settings that systemd applies as
seccomp filters (RestrictAddressFamilies=, RestrictNamespaces=, ...); "groups", systemd's named
groups of calls. The filters are installed in this process, which then becomes the program: the
process must already have no_new_privs.
"""

import errno
import json
import os
import socket
import sys

import seccomp

WRITE, EXEC = 0x2, 0x4           # PROT_WRITE, PROT_EXEC
SHM_EXEC = 0o100000
S_ISUID, S_ISGID = 0o4000, 0o2000
NAMESPACE_FLAGS = [0x00020000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000,
                   0x40000000, 0x00000080]  # NEWNS, NEWCGROUP, NEWUTS, NEWIPC, NEWUSER, NEWPID, NEWNET, NEWTIME
REALTIME_POLICIES = [1, 2, 6]    # SCHED_FIFO, SCHED_RR, SCHED_DEADLINE


def expand(token, groups, seen=()):
    if not token.startswith("@"):
        return {token}
    if token in seen:
        return set()
    calls = set()
    for member in groups[token]:
        calls |= expand(member, groups, seen + (token,))
    return calls


def allowed_calls(lines, groups):
    """systemd's reading of SystemCallFilter= lines: the first line's kind (a list of calls
    allowed, or with "~" of calls denied) sets the default; each later line adds to or takes from
    the set. Returns (allow_list, calls)."""
    allow_list = not lines[0].startswith("~")
    calls = expand("@default", groups) if allow_list else set()
    for line in lines:
        deny = line.startswith("~")
        named = set()
        for token in line.lstrip("~").split():
            named |= expand(token, groups)
        if deny == (not allow_list):
            calls |= named
        else:
            calls -= named
    return allow_list, calls


def add(target, action, call, *args):
    if seccomp.resolve_syscall(seccomp.Arch.NATIVE, call) < 0:
        return  # a call this architecture does not have
    target.add_rule(action, call, *args)


def list_filter(spec):
    allow_list, calls = allowed_calls(spec["filters"], spec["groups"])
    refused = (seccomp.ERRNO(getattr(errno, spec["errno"])) if spec.get("errno")
               else seccomp.KILL_PROCESS)
    chosen = seccomp.ALLOW if allow_list else refused
    target = seccomp.SyscallFilter(defaction=refused if allow_list else seccomp.ALLOW)
    for call in sorted(calls):
        add(target, chosen, call)
    return target


def settings_filter(settings):
    """The other seccomp settings, as systemd applies them: a filter that allows by default."""
    target = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    eperm = seccomp.ERRNO(errno.EPERM)
    families = settings.get("RestrictAddressFamilies")
    if families:
        assert not families.startswith("~"), families
        numbers = sorted(int(getattr(socket, f)) for f in families.split())
        refuse = seccomp.ERRNO(errno.EAFNOSUPPORT)
        add(target, refuse, "socket", seccomp.Arg(0, seccomp.LT, numbers[0]))
        add(target, refuse, "socket", seccomp.Arg(0, seccomp.GT, numbers[-1]))
        for family in range(numbers[0] + 1, numbers[-1]):
            if family not in numbers:
                add(target, refuse, "socket", seccomp.Arg(0, seccomp.EQ, family))
    if settings.get("MemoryDenyWriteExecute") == "yes":
        for call in ("mmap", "mprotect", "pkey_mprotect"):
            add(target, eperm, call, seccomp.Arg(2, seccomp.MASKED_EQ, WRITE | EXEC, WRITE | EXEC))
        add(target, eperm, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
    if settings.get("RestrictNamespaces") == "yes":
        for flag in NAMESPACE_FLAGS:
            add(target, eperm, "clone", seccomp.Arg(0, seccomp.MASKED_EQ, flag, flag))
            add(target, eperm, "unshare", seccomp.Arg(0, seccomp.MASKED_EQ, flag, flag))
        add(target, eperm, "setns")
        # clone3's flags sit in memory a filter cannot read: systemd answers "not implemented",
        # and the C library falls back to clone.
        add(target, seccomp.ERRNO(errno.ENOSYS), "clone3")
    if settings.get("RestrictRealtime") == "yes":
        for policy in REALTIME_POLICIES:
            add(target, eperm, "sched_setscheduler", seccomp.Arg(1, seccomp.EQ, policy))
    if settings.get("RestrictSUIDSGID") == "yes":
        for bit in (S_ISUID, S_ISGID):
            add(target, eperm, "chmod", seccomp.Arg(1, seccomp.MASKED_EQ, bit, bit))
            add(target, eperm, "fchmod", seccomp.Arg(1, seccomp.MASKED_EQ, bit, bit))
            add(target, eperm, "fchmodat", seccomp.Arg(2, seccomp.MASKED_EQ, bit, bit))
    if settings.get("LockPersonality") == "yes":
        # Any persona but Linux's refused; systemd also lets the query (0xffffffff) through,
        # which one comparison per argument cannot say, and which nothing here asks.
        add(target, eperm, "personality", seccomp.Arg(0, seccomp.GT, 0))
    # SystemCallArchitectures=native: a filter accepts its own architecture only, and kills a
    # process that calls through another.
    assert settings.get("SystemCallArchitectures", "native") == "native"
    return target


def main():
    spec = json.loads(sys.argv[1])
    assert sys.argv[2] == "--"
    program = sys.argv[3:]
    # The list last: it may refuse the very call that installs a filter.
    settings_filter(spec["settings"]).load()
    if spec["filters"]:
        list_filter(spec).load()
    os.execv(program[0], program)


if __name__ == "__main__":
    main()
