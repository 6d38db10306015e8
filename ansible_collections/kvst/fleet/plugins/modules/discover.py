#!/usr/bin/python
# -*- coding: utf-8 -*-
# kvst.fleet.discover: kvst-cli --discover, the addresses of a range that answered, as a targets file.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: discover
short_description: Find the units of an address range and make a targets file of them
description:
  - Runs C(kvst-cli --discover RANGE) on the managed host - probes the range on both protocols
    and returns the addresses that answered as a targets file without secrets.
  - With I(dest) the targets file is written there, and C(changed) when its content changes.
    In check mode nothing is written.
version_added: "1.0.0"
author: KVST maintainers
extends_documentation_fragment: kvst.fleet.kvst_cli
options:
  range:
    description:
      - An address, a list separated by C(,), a CIDR subnet (C(10.1.2.0/24), at least C(/16))
        or a C(*) range (C(10.1.2.*)).
    type: str
    required: true
  dest:
    description: Where to write the targets file found (on the managed host).
    type: path
"""

EXAMPLES = r"""
- name: The site's units, as a targets file
  kvst.fleet.discover:
    range: 10.20.0.0/24
    ipapi_key: "{{ vault_kvst_ipapi_key }}"
    dest: /etc/kvst/targets.json
"""

RETURN = r"""
targets:
  description: Target key -> connection parameters (without secrets), as C(kvst-cli -t) takes it.
  returned: success
  type: dict
  sample: {"10.20.0.11": {"dontUse": ["WEBAPI"]}}
partial:
  description: Whether kvst-cli reported a partial result (only with I(allow_partial)).
  returned: always
  type: bool
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvst.fleet.plugins.module_utils.kvst_cli import KvstCli, argument_spec


def current_targets(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (IOError, OSError, ValueError):
        return None


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(
            targets_required=False,
            range=dict(type="str", required=True),
            dest=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    found, _, partial = KvstCli(module).run(["--discover", module.params["range"]])
    dest = module.params["dest"]
    changed = bool(dest) and current_targets(dest) != found
    if changed and not module.check_mode:
        tmp = os.path.join(module.tmpdir, "targets.json")
        with open(tmp, "w") as f:
            f.write(json.dumps(found, indent=2) + "\n")
        module.atomic_move(tmp, dest)
    module.exit_json(changed=changed, targets=found, partial=partial)


if __name__ == "__main__":
    main()
