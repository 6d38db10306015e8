#!/usr/bin/python
# -*- coding: utf-8 -*-
# kvst.fleet.read: kvst-cli -r, the registers of every unit behind a targets file as facts.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: read
short_description: Read registers of every unit behind a targets file
description:
  - Runs C(kvst-cli -t TARGETS -r LIST) on the managed host and returns the values as facts,
    keyed by uid (C(10.1.2.3#2)) in C(kvst_units) and by serial number in C(kvst_units_by_serial).
  - The serial number (C(idsnbr)) is always read as well, to key the second map.
  - Reads only; in check mode it reads all the same.
version_added: "1.0.0"
author: KVST maintainers
extends_documentation_fragment: kvst.fleet.kvst_cli
options:
  registers:
    description: The mnemonics to read (C(stdvnm), C(idfwvs), ...).
    type: list
    elements: str
    required: true
"""

EXAMPLES = r"""
- name: Read names, locations and firmware versions
  kvst.fleet.read:
    targets: /etc/kvst/targets.json
    registers: [stdvnm, stdvlc, idfwvs]
    ipapi_key: "{{ vault_kvst_ipapi_key }}"
    webapi_pass: "{{ vault_kvst_webapi_pass }}"

- name: Show the firmware of one unit
  ansible.builtin.debug:
    msg: "{{ kvst_units['10.1.2.3#2'].idfwvs }}"
"""

RETURN = r"""
ansible_facts:
  description: The values read.
  returned: success
  type: complex
  contains:
    kvst_units:
      description: uid -> {mnemonic -> value}, as kvst-cli read them (secrets as C(***)).
      type: dict
      sample: {"10.1.2.3#1": {"idsnbr": "SN000100010001", "stdvnm": "Rack A"}}
    kvst_units_by_serial:
      description: serial number -> the same values, with the unit's C(uid) added.
      type: dict
      sample: {"SN000100010001": {"uid": "10.1.2.3#1", "idsnbr": "SN000100010001", "stdvnm": "Rack A"}}
fleet:
  description: kvst-cli's C(unreachable) targets (with the reason), C(unknown_devices),
    C(renumber_devices), and C(partial) (exit status 3 taken as a result, I(allow_partial)).
  returned: always
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvst.fleet.plugins.module_utils.kvst_cli import KvstCli, argument_spec, fleet

SERIAL = "idsnbr"


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(registers=dict(type="list", elements="str", required=True)),
        supports_check_mode=True,
    )
    names = list(module.params["registers"])
    if SERIAL not in names:
        names.append(SERIAL)
    document, _, partial = KvstCli(module).run(["-r", ",".join(names)])
    by_uid, by_serial = {}, {}
    for uid, entry in (document.get("data") or {}).items():
        values = entry.get("data") or {}
        by_uid[uid] = values
        serial = values.get(SERIAL)
        if isinstance(serial, str) and serial:
            by_serial[serial] = dict(values, uid=uid)
    module.exit_json(
        changed=False,
        ansible_facts=dict(kvst_units=by_uid, kvst_units_by_serial=by_serial),
        fleet=fleet(document, partial),
    )


if __name__ == "__main__":
    main()
