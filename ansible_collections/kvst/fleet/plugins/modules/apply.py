#!/usr/bin/python
# -*- coding: utf-8 -*-
# kvst.fleet.apply: kvst-cli --apply, a desired state brought onto the units of a site.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: apply
short_description: Bring every unit behind a targets file to a desired state
description:
  - Runs C(kvst-cli -t TARGETS --apply FILE --yes) on the managed host; kvst-cli reads the
    current values, writes exactly the registers that differ, and reads them back.
  - C(changed) only when something was written. Run twice in a row, the second run writes
    nothing and reports no change.
  - In check mode it runs the plan (C(--apply) without C(--yes)), which writes nothing, and
    reports C(changed) when the plan would write something.
  - In diff mode it shows, per unit, each register that changes (or would change) before and
    after; secret registers (passwords, keys, SNMP communities) as C(***).
  - A unit address (C(idaddr)) moves through kvst-cli's renumbering; a clash is refused in the
    plan.
version_added: "1.0.0"
author: KVST maintainers
extends_documentation_fragment: kvst.fleet.kvst_cli
options:
  src:
    description:
      - A desired-state file on the managed host, as C(kvst-cli --apply) takes it - a JSON
        object of selector -> (mnemonic -> wanted value), or a workbook as C(kvst-cli --xlsx)
        writes it.
    type: path
  desired:
    description:
      - The desired state itself, as a dict of selector -> (mnemonic -> wanted value).
        Selectors - a uid (C(10.1.2.3#2)), C(serial:...), C(hwid:a-b-c), C(type:mpdu), C(*);
        the more specific wins. Values as C(kvst-cli -w) takes them; a list for a repeated
        register, or C({"3":"Web server"}) for some of its channels; C({"write_only":1}) for a
        register that cannot be read back (written at every run).
      - Keep secret values out of it and give them in I(secrets).
    type: dict
  secrets:
    description:
      - Secret wanted values (passwords, keys, SNMP communities), in the form of I(desired),
        laid over it selector by selector. Never logged; keep them in a vault. The desired
        state goes to kvst-cli in a file only its user can read, removed after the run.
    type: dict
attributes:
  diff_mode:
    support: full
"""

EXAMPLES = r"""
- name: Names and locations as wanted, the SNMP community from the vault
  kvst.fleet.apply:
    targets: /etc/kvst/targets.json
    ipapi_key: "{{ vault_kvst_ipapi_key }}"
    desired:
      "*": {stdvlc: "Hall 1"}
      "type:mtra": {stdvnm: "Feed meter"}
      "hwid:2100-1-2": {stolnm: {"1": "Web 1", "2": "Web 2"}}
    secrets:
      "*": {sncmpb: "{{ vault_kvst_snmp_community }}"}

- name: A desired state kept on the site's machine
  kvst.fleet.apply:
    targets: /etc/kvst/targets.json
    src: /etc/kvst/desired-state.json
    ipapi_key: "{{ vault_kvst_ipapi_key }}"

- name: The plan only (what would change)
  kvst.fleet.apply:
    targets: /etc/kvst/targets.json
    src: /etc/kvst/desired-state.json
    ipapi_key: "{{ vault_kvst_ipapi_key }}"
  check_mode: true
  register: plan
"""

RETURN = r"""
plan:
  description:
    - kvst-cli's plan (check mode) or its result (otherwise) - per uid the registers that
      change (C(current), C(wanted), after writing C(result) such as "written and verified"),
      how many hold their wanted value already, what is refused and why, what cannot be
      compared or read, C(outcome) and C(in_wanted_state) after writing; the selectors that
      matched no unit; totals.
  returned: success
  type: dict
  sample:
    units:
      "10.1.2.3#1":
        changes: {stdvlc: {current: "", wanted: "Hall 1", result: "written and verified"}}
        as_wanted: 2
        refused: {}
        cannot_be_compared: []
        unreadable: []
        outcome: applied
        in_wanted_state: true
    unmatched_selectors: []
    totals: {units: 1, changes: 1, as_wanted: 2, refused: 0, cannot_be_compared: 0, unreadable: 0}
written:
  description: Number of registers written (0 in check mode).
  returned: success
  type: int
fleet:
  description: kvst-cli's C(unreachable) targets (with the reason), C(unknown_devices),
    C(renumber_devices), and C(partial) (exit status 3 taken as a result, I(allow_partial)).
  returned: always
  type: dict
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvst.fleet.plugins.module_utils.kvst_cli import KvstCli, argument_spec, fleet


def desired_file(module):
    """The file kvst-cli reads: src, or desired with secrets laid over it, written for its user only."""
    if module.params["src"]:
        return module.params["src"]
    state = dict((selector, dict(values or {})) for selector, values in module.params["desired"].items())
    for selector, values in (module.params["secrets"] or {}).items():
        state.setdefault(selector, {}).update(values or {})
    path = os.path.join(module.tmpdir, "desired-state.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(state, f)
    return path


def shown(values):
    return "".join("%s: %s\n" % (name, json.dumps(value, ensure_ascii=False)) for name, value in values)


def unit_diffs(units):
    """One before/after pair per unit that changes, in kvst-cli's order (secrets already masked)."""
    diffs = []
    for uid, unit in units.items():
        changes = unit.get("changes") or {}
        if changes:
            diffs.append(
                dict(
                    before_header=uid,
                    after_header=uid,
                    before=shown((name, c.get("current")) for name, c in changes.items()),
                    after=shown((name, c.get("wanted")) for name, c in changes.items()),
                )
            )
    return diffs


def written_count(units):
    return sum(
        1
        for unit in units.values()
        for change in (unit.get("changes") or {}).values()
        if str(change.get("result", "")).startswith("written")
    )


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(
            src=dict(type="path"),
            desired=dict(type="dict"),
            secrets=dict(type="dict", no_log=True),
        ),
        mutually_exclusive=[("src", "desired")],
        required_one_of=[("src", "desired")],
        required_by=dict(secrets="desired"),
        supports_check_mode=True,
    )
    document, plan, partial = KvstCli(module).run_change(["--apply", desired_file(module)])
    units = plan.get("units") or {}
    written = 0 if module.check_mode else written_count(units)
    changed = (plan.get("totals") or {}).get("changes", 0) > 0 if module.check_mode else written > 0
    result = dict(changed=changed, plan=plan, written=written, fleet=fleet(document, partial))
    if module._diff:
        result["diff"] = unit_diffs(units)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
