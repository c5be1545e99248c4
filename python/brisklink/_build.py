# Filled in by the installers (CMake and setup.py): the package's version,
# and for a tree that `cmake --install` made, the library's folder relative
# to this package's folder. These are the values of a source checkout.
version = "0+source"
library_dir = None
