#!/usr/bin/python
# -*- coding: utf-8 -*-
# kvst.fleet.locate: kvst-cli --locate, the display backlights of a site flashing or not.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: locate
short_description: Make every unit behind a targets file flash its display backlight, or stop it
description:
  - Runs C(kvst-cli -t TARGETS --locate on|off --yes) on the managed host (register C(stblsu)).
  - In check mode it prints kvst-cli's plan (the value each unit would get) and writes nothing.
  - The state of the backlight cannot be read back, so every run writes and reports C(changed)
    when a unit took the write.
version_added: "1.0.0"
author: KVST maintainers
extends_documentation_fragment: kvst.fleet.kvst_cli
options:
  state:
    description: C(on) to start flashing, C(off) to stop it.
    type: str
    choices: ["on", "off"]
    required: true
"""

EXAMPLES = r"""
- name: Show the technician which units to look at
  kvst.fleet.locate:
    targets: /etc/kvst/targets.json
    ipapi_key: "{{ vault_kvst_ipapi_key }}"
    state: "on"
"""

RETURN = r"""
locate:
  description: Per uid, the write status of C(stblsu) (the plan - the value to write).
  returned: success
  type: dict
  sample: {"10.1.2.3#1": {"device": {"type": "mpdu", "ip": "10.1.2.3", "unit": 1}, "data": {"stblsu": true}}}
fleet:
  description: kvst-cli's C(unreachable) targets (with the reason), C(unknown_devices),
    C(renumber_devices), and C(partial) (exit status 3 taken as a result, I(allow_partial)).
  returned: always
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvst.fleet.plugins.module_utils.kvst_cli import KvstCli, argument_spec, fleet


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(state=dict(type="str", choices=["on", "off"], required=True)),
        supports_check_mode=True,
    )
    document, body, partial = KvstCli(module).run_change(["--locate", module.params["state"]])
    if module.check_mode:
        changed = bool(body)
    else:
        changed = any((unit.get("data") or {}).get("stblsu") is True for unit in body.values())
    module.exit_json(changed=changed, locate=body, fleet=fleet(document, partial))


if __name__ == "__main__":
    main()
