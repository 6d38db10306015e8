#!/usr/bin/python
# -*- coding: utf-8 -*-
# kvst.fleet.reboot: kvst-cli --reboot, every unit of a site restarted.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: reboot
short_description: Restart every unit behind a targets file
description:
  - Runs C(kvst-cli -t TARGETS --reboot --yes) on the managed host - ring by ring, the master
    last, then connects again. A ring that does not come back is a partial result (exit
    status 3), which fails the task unless I(allow_partial).
  - In check mode it prints kvst-cli's plan (the units of each ring in restart order) and
    restarts nothing.
version_added: "1.0.0"
author: KVST maintainers
extends_documentation_fragment: kvst.fleet.kvst_cli
"""

EXAMPLES = r"""
- name: Restart the site's units
  kvst.fleet.reboot:
    targets: /etc/kvst/targets.json
    ipapi_key: "{{ vault_kvst_ipapi_key }}"
"""

RETURN = r"""
reboot:
  description:
    - Per master address, the units in restart order (C(units)); after restarting also
      whether the ring answered again (C(reconnected)).
  returned: success
  type: dict
  sample: {"10.1.2.3": {"units": [3, 2, 1], "reconnected": true}}
fleet:
  description: kvst-cli's C(unreachable) targets (with the reason), C(unknown_devices),
    C(renumber_devices), and C(partial) (exit status 3 taken as a result, I(allow_partial)).
  returned: always
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvst.fleet.plugins.module_utils.kvst_cli import KvstCli, argument_spec, fleet


def main():
    module = AnsibleModule(argument_spec=argument_spec(), supports_check_mode=True)
    document, body, partial = KvstCli(module).run_change(["--reboot"])
    module.exit_json(changed=bool(body), reboot=body, fleet=fleet(document, partial))


if __name__ == "__main__":
    main()
