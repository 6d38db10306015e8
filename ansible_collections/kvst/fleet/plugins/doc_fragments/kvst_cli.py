# -*- coding: utf-8 -*-
# The options every module of this collection takes (plugins/module_utils/kvst_cli.py).

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  targets:
    description:
      - Path of the targets file on the machine that runs kvst-cli (C(kvst-cli -t)), a JSON
        object of target key (C(10.1.2.3), C(10.1.2.3#4) or C(10.1.2.*)) to connection
        parameters. Keep the secrets out of it and give them as I(ipapi_key) and I(webapi_pass).
      - Required by every module but M(kvst.fleet.discover).
    type: path
  ipapi_key:
    description:
      - The IPAPI key for targets that name none. Handed to kvst-cli in the environment
        (C(KVST_IPAPI_KEY)), never on its command line, and never logged. Keep it in a vault.
    type: str
  webapi_pass:
    description:
      - The WEBAPI password for targets that name none. Handed to kvst-cli in the environment
        (C(KVST_WEBAPI_PASS)), never on its command line, and never logged. Keep it in a vault.
    type: str
  webapi_user:
    description: The WEBAPI user name for targets that name none (C(--webapi-user)).
    type: str
  webapi_port:
    description: The WEBAPI port for targets that name none (C(--webapi-port)).
    type: int
  kvst_cli:
    description: The kvst-cli program, a path or a name looked up on C(PATH).
    type: path
    default: kvst-cli
  chdir:
    description:
      - The working directory of kvst-cli, where it reads its settings (C(hlapi_config.json) -
        time-outs, ports, threads; created with defaults when missing).
    type: path
  allow_partial:
    description:
      - kvst-cli's exit status 3 (partial - a target unreachable, a write or transfer that did
        not succeed, a unit not in the wanted state) fails the task unless this is true; then
        the task succeeds with a warning and C(partial) set.
    type: bool
    default: false
notes:
  - Every rule (plans, write checks, read-backs, which values are secret) is kvst-cli's; the
    module runs it on the managed host and reports its JSON document. Exit status 1 and 2 fail
    the task with kvst-cli's message, 3 fails it unless I(allow_partial), 130 fails it as
    interrupted.
  - Secrets never appear in the result; kvst-cli shows a secret register's value as C(***).
attributes:
  check_mode:
    description: Check mode runs kvst-cli's plan, or reads only; nothing on a unit is changed.
    support: full
requirements:
  - kvst-cli on the managed host (the machine inside the site's network).
"""
