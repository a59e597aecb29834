/* Whether a file a caller names is one of the key store files. */
#ifndef TORV_STORE_NAMES_H
#define TORV_STORE_NAMES_H

/* True when writing file (a new file renamed over its name) would replace a store file: the same
 * last name in the same folder (the folders compared by device and inode, so "./x" and "d/../x"
 * are caught; a link at the name is what a rename replaces, not what it points to). */
bool KsfNamesStoreFile(const char *file);

#endif
