# -*- coding: utf-8 -*-
# Runs kvst-cli for the modules of this collection and turns its result into a module result.
# kvst-cli holds every rule (plans, checks, read-backs, masking of secrets); this helper only
# builds the command line, hands the secrets over through the environment (never as arguments,
# which every user of the machine can see), parses the JSON document kvst-cli prints, and maps
# its exit status onto the task's outcome.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# kvst-cli's exit statuses (kvst-cli --help).
EXIT_OK = 0
EXIT_FAIL = 1
EXIT_INVALID = 2
EXIT_PARTIAL = 3
EXIT_CHANGES_PENDING = 4
EXIT_INTERRUPTED = 130

# The options every module takes: where kvst-cli and its targets are, and how to log in.
COMMON_ARGS = dict(
    targets=dict(type="path"),
    ipapi_key=dict(type="str", no_log=True),
    webapi_pass=dict(type="str", no_log=True),
    webapi_user=dict(type="str"),
    webapi_port=dict(type="int"),
    kvst_cli=dict(type="path", default="kvst-cli"),
    chdir=dict(type="path"),
    allow_partial=dict(type="bool", default=False),
)


def argument_spec(targets_required=True, **own):
    """The common options with a module's own ones added."""
    options = dict((name, dict(option)) for name, option in COMMON_ARGS.items())
    options["targets"]["required"] = targets_required
    options.update(own)
    return options


class KvstCli(object):
    """One module's use of kvst-cli: run() gives the parsed document, or ends the task."""

    def __init__(self, module):
        self.module = module

    def command(self, operation_args):
        p = self.module.params
        program = p["kvst_cli"]
        if "/" not in program:
            program = self.module.get_bin_path(program, required=True)
        cmd = [program]
        if p.get("targets"):
            cmd += ["-t", p["targets"]]
        cmd += list(operation_args)
        if p.get("webapi_user"):
            cmd += ["--webapi-user", p["webapi_user"]]
        if p.get("webapi_port") is not None:
            cmd += ["--webapi-port", str(p["webapi_port"])]
        return cmd + ["-s"]

    def environment(self):
        p = self.module.params
        env = {}
        if p.get("ipapi_key"):
            env["KVST_IPAPI_KEY"] = p["ipapi_key"]
        if p.get("webapi_pass"):
            env["KVST_WEBAPI_PASS"] = p["webapi_pass"]
        return env

    def run(self, operation_args, pending_is_ok=False):
        """Runs kvst-cli; returns (document, exit status, partial) or fails the task.

        pending_is_ok: exit status 4 (a plan with changes pending) is a result, not a fault.
        """
        cmd = self.command(operation_args)
        rc, out, err = self.module.run_command(
            cmd, environ_update=self.environment(), cwd=self.module.params.get("chdir")
        )
        document = parse_document(out)
        message = error_text(document, err)
        failed = dict(rc=rc, document=document, stderr=err, cmd=cmd)
        if rc == EXIT_OK or (rc == EXIT_CHANGES_PENDING and pending_is_ok):
            if document is None:
                self.module.fail_json(msg="kvst-cli printed no JSON document", **failed)
            return document, rc, False
        if rc == EXIT_PARTIAL:
            if self.module.params.get("allow_partial") and document is not None:
                self.module.warn("partial result: " + partial_text(document, message))
                return document, rc, True
            self.module.fail_json(msg="partial result: " + partial_text(document, message), **failed)
        if rc == EXIT_INTERRUPTED:
            self.module.fail_json(msg="interrupted: " + (message or "kvst-cli was stopped"), **failed)
        if rc in (EXIT_FAIL, EXIT_INVALID):
            self.module.fail_json(msg=message or "kvst-cli failed with exit status %d" % rc, **failed)
        self.module.fail_json(msg="kvst-cli ended with exit status %d: %s" % (rc, message), **failed)

    def run_change(self, operation_args):
        """An operation that changes devices: its plan in check mode, else carried out (--yes).

        Returns (document, body, partial); body is the plan or the data of the document.
        """
        args = list(operation_args)
        if not self.module.check_mode:
            args.append("--yes")
        document, _, partial = self.run(args, pending_is_ok=self.module.check_mode)
        body = document.get("plan") if document.get("status") == "plan" else document.get("data")
        return document, body or {}, partial


def parse_document(out):
    try:
        document = json.loads(out)
    except ValueError:
        return None
    return document if isinstance(document, dict) else None


def error_text(document, err):
    """kvst-cli's own message: the document's "message", else its error lines."""
    if document and document.get("message"):
        return document["message"]
    return "; ".join(line.strip() for line in err.splitlines() if line.strip())


def partial_text(document, message):
    """What made a result partial, as kvst-cli reported it."""
    parts = []
    body = (document or {}).get("plan") or (document or {}).get("data") or {}
    totals = body.get("totals") if isinstance(body, dict) else None
    for name in ("refused", "unreadable", "cannot_be_compared", "not_succeeded"):
        if isinstance(totals, dict) and totals.get(name):
            parts.append("%s: %d" % (name.replace("_", " "), totals[name]))
    for target, reason in sorted(((document or {}).get("unreachable") or {}).items()):
        parts.append("%s unreachable (%s)" % (target, reason))
    if message:
        parts.append(message)
    return "; ".join(parts) or "kvst-cli reported a partial result (exit status 3)"


def fleet(document, partial):
    """What kvst-cli found beside the result, under one key of the module's result ("unreachable"
    at the top would be Ansible's own word for a host it cannot reach)."""
    document = document or {}
    return dict(
        unreachable=document.get("unreachable"),
        unknown_devices=document.get("unknown_devices"),
        renumber_devices=document.get("renumber_devices"),
        partial=partial,
    )
