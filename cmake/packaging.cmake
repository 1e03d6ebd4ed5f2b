# The Debian package of the programs (the five DOS programs and dosguard),
# their man pages, their bash completion and the README:
# `cpack -G DEB` in a build directory makes dosguard_<version>_<arch>.deb.
# Its dependencies are what dpkg-shlibdeps finds the binaries need.
set(CPACK_PACKAGE_NAME dosguard)
set(CPACK_PACKAGE_VENDOR "DOS Guard")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DOS anti-virus programs for the DOS drives kept on Linux")
# The long description, wrapped as Debian's control files want it.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "SENTRAX watches the five DOS start-up files for changes, TALVOR keeps\n"
       "copies of the three system files and compares them byte by byte,\n"
       "BOMBSCAN lists the text of a program file and warns of code that writes\n"
       "disks below the file system, and FVERIFY checks a file's length and\n"
       "date. They run on the drives of dosemu2, DOSBox and Wine, on disk trees\n"
       "of old PCs and on the disk images of emulators, with doscmd as their\n"
       "command interpreter.")
set(DOSGUARD_MAINTAINER "DOS Guard maintainers <maintainers@dosguard.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${DOSGUARD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DOSGUARD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The disks in the emulators' formats (qcow2, VDI, VMDK, VHD, VHDX) are
# served by qemu-nbd through libnbd, which the programs load only for such a
# disk: neither is needed for directories and raw images.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-utils, libnbd0")
# The tools that the pages' examples use beside the programs: mtools and
# dosfstools for disk images, attr to look at the attributes kept in
# user.DOSATTRIB. bash-completion loads the completion of the programs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mtools, dosfstools, attr, bash-completion")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
