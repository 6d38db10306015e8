#!/usr/bin/python
# -*- coding: utf-8 -*-
# kvst.fleet.firmware: kvst-cli --firmware, the units of a site updated.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: firmware
short_description: Update the firmware of every unit behind a targets file
description:
  - Runs C(kvst-cli -t TARGETS --firmware IMAGE --yes) on the managed host - to the newest
    packaged image of each unit's generation (C(latest)) or to an image file. Units already at
    that version are left out; a ring is updated by one broadcast through its master.
  - In check mode it prints kvst-cli's plan (which units, from which version to which, which
    transfers) and changes nothing; C(changed) when the plan holds a transfer.
  - A transfer that does not complete is a partial result (exit status 3), which fails the task
    unless I(allow_partial); kvst-cli never restarts a unit onto an image it did not fully receive.
version_added: "1.0.0"
author: KVST maintainers
extends_documentation_fragment: kvst.fleet.kvst_cli
options:
  image:
    description: C(latest), or the path of an image file on the managed host.
    type: str
    default: latest
  no_broadcast:
    description: Update hybrid units one by one instead of by broadcast (C(--no-broadcast)).
    type: bool
    default: false
"""

EXAMPLES = r"""
- name: What would be updated
  kvst.fleet.firmware:
    targets: /etc/kvst/targets.json
    ipapi_key: "{{ vault_kvst_ipapi_key }}"
  check_mode: true

- name: Every unit to the newest image of its generation
  kvst.fleet.firmware:
    targets: /etc/kvst/targets.json
    ipapi_key: "{{ vault_kvst_ipapi_key }}"
    image: latest
"""

RETURN = r"""
firmware:
  description:
    - In check mode kvst-cli's plan - C(devices) per master with C(current) and C(target)
      version, C(transfers), C(up_to_date). Otherwise the transfers with their C(status) and
      C(percentage).
  returned: success
  type: dict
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
        argument_spec=argument_spec(
            image=dict(type="str", default="latest"),
            no_broadcast=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    args = ["--firmware", module.params["image"]]
    if module.params["no_broadcast"]:
        args.append("--no-broadcast")
    document, body, partial = KvstCli(module).run_change(args)
    changed = bool(body.get("transfers")) if module.check_mode else bool(body)
    module.exit_json(changed=changed, firmware=body, fleet=fleet(document, partial))


if __name__ == "__main__":
    main()
