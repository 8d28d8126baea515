# The maker's short name, shown in both identity records of each module.
set(ORB_AUTHOR "Querion" CACHE STRING "Maker name in the module records")
