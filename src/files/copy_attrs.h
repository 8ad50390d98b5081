// copy_attrs: what a replaced file carries besides its content, owner and
// mode, put on its replacement, as cp -p and sed -i keep it.
//
//   copyAttributes(old, new)
//     perm_copy_fd (libacl)   the access ACL, or its absence
//     attr_copy_fd (libattr)  every other extended attribute that
//                             /etc/xattr.conf lets be copied: security.evm,
//                             which only the kernel may write, is skipped
//     FS_IOC_SETFLAGS         the harmless inode flags (chattr)
//
// Called once the new content is written and synced: writing clears
// security.capability, which must come last.
#ifndef DRAVELIN_COPY_ATTRS_H
#define DRAVELIN_COPY_ATTRS_H

#include <string>

#include "failure.h"

// Copies from nFrom (the replaced file, sFromPath) to nTo (sToPath).  A
// file system without attributes or flags has none to copy.  On false,
// failure says what could not be copied, in the libraries' words.
bool copyAttributes(int nFrom, const std::string& sFromPath, int nTo, const std::string& sToPath,
                    Failure& failure);

#endif
