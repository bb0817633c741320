# Type information of the vorn_tools extension module. The extension serves its
# module tree from inside itself; these stub files mirror that tree, and the
# wheel installs them as the stub-only package vorn_tools-stubs.
