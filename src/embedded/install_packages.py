# Installs additional packages into the interpreter that runs this program
# (the sandbox's code kernel) and makes them importable at once.
#
# This file is a template: the host fills PACKAGES (the list of pip
# requirement specifiers) and PIP_UNAVAILABLE (the message used when pip is
# missing, with one slot for the interpreter's path) with str.format before
# shipping it. Keep the program free of any other curly braces, so the
# template needs no escaping. It prints nothing; a failure is a RuntimeError.


def _vt_install_packages(requirements, pip_unavailable):
    import importlib
    import importlib.metadata
    import os
    import re
    import site
    import subprocess
    import sys

    python = sys.executable

    probe = subprocess.run(
        [python, "-m", "pip", "--version"], capture_output=True, text=True
    )
    if probe.returncode != 0:
        raise RuntimeError(pip_unavailable.format(python))

    install = subprocess.run(
        [python, "-m", "pip", "install", *requirements],
        capture_output=True,
        text=True,
    )
    if install.returncode != 0:
        output = install.stderr or install.stdout
        raise RuntimeError(output.strip()[-2000:])

    # pip installs per user when the interpreter's own site-packages is not
    # writable; the user directory joins the import path only if it existed
    # when the interpreter started, so add it now (addsitedir also reads the
    # .pth files pip wrote there).
    if site.ENABLE_USER_SITE:
        user_site = site.getusersitepackages()
        if user_site and os.path.isdir(user_site):
            site.addsitedir(user_site)

    importlib.invalidate_caches()

    missing = []
    for requirement in requirements:
        name = re.split(r"[<>=!~\[; ]", requirement, maxsplit=1)[0].strip()
        if not name or "/" in requirement:
            continue
        try:
            importlib.metadata.distribution(name)
        except importlib.metadata.PackageNotFoundError:
            missing.append(name)
    if missing:
        raise RuntimeError(
            "pip reported success but "
            + str(missing)
            + " is not installed for "
            + python
        )


try:
    _vt_install_packages({packages}, {pip_unavailable})
finally:
    del _vt_install_packages
