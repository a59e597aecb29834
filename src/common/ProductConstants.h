// Product constants: file names, directories, suffixes and command paths of the plug-in.
// Each source file that includes this header holds its own copy (internal linkage). Values are
// exact: readers compare and concatenate them as they are.
#ifndef VELMORA_COMMON_PRODUCT_CONSTANTS_H
#define VELMORA_COMMON_PRODUCT_CONSTANTS_H

#include "common/Types.h"

// The directory ends with "/", so LOG_FILE_DIR + LOG_FILE_NAME gives
// "/opt/Velmora/log/Velmora.log" with nothing added between them.
static const mp_string LOG_FILE_NAME = "Velmora.log";
static const mp_string LOG_FILE_DIR = "/opt/Velmora/log/";
static const mp_string CONF_XML_FILE = "/opt/Velmora/conf/ost_conf.xml";
static const mp_string PRODUCT_NAME = "Velmora";
static const mp_string DISK_TYPE_KEY = "DISKTYPE";
// This is a bare name with no slash, so it is joined under a directory given elsewhere.
static const mp_string OST_EVENT_DIR = "ost_event";
static const mp_string OST_DELETE_FILE = "ost_delete";
// The suffix begins with ':', not '.', and is compared as it stands.
static const mp_string IMAGE_FILE_SUFFIX = ":velmora_ost_img";
static const mp_string EVENT_FILE_SUFFIX = ".evt";
static const mp_string PAYLOAD_FILE_SUFFIX = ".pld";
static const mp_string COMPLETE_FILE_SUFFIX = "_complete.txt";
// "_target.evt" also ends in EVENT_FILE_SUFFIX, so a test for ".evt" alone matches target event
// files as well.
static const mp_string TARGET_EVENT_FILE_SUFFIX = "_target.evt";
static const mp_string TARGET_PAYLOAD_FILE_SUFFIX = "_target.pld";
// This suffix also ends in COMPLETE_FILE_SUFFIX, so a test for "_complete.txt" matches target
// files too.
static const mp_string TARGET_COMPLETE_FILE_SUFFIX = "_target_complete.txt";
static const mp_string TARGET_AIR_FILE_SUFFIX = "_target_targetair.txt";
static const mp_string TRUE_TEXT = "TRUE";
// The admin commands are given as absolute paths and run from there, not looked up in PATH.
static const mp_string NBDEVQUERY_CMD = "/usr/openv/netbackup/bin/admincmd/nbdevquery";
static const mp_string BPIMPORT_CMD = "/usr/openv/netbackup/bin/admincmd/bpimport";
static const mp_string NBDEVCONFIG_CMD = "/usr/openv/netbackup/bin/admincmd/nbdevconfig";
static const mp_string BPIMAGELIST_CMD = "/usr/openv/netbackup/bin/admincmd/bpimagelist";
static const mp_string BPIMAGE_CMD = "/usr/openv/netbackup/bin/admincmd/bpimage";
// STORE_ROOT has a slash at both ends, so a name can be appended to it directly.
static const mp_string STORE_ROOT = "/Velmora/";
static const mp_string PATH_SEPARATOR = "/";
static const mp_string OST_CONF_FILE = "/opt/Velmora/conf/ost.conf";
static const mp_string MOUNT_IP_FILE = "/opt/Velmora/conf/file_mountIp.txt";
static const mp_string REPLICATION_RELATION_FILE = "/opt/Velmora/conf/ReplicationRelation.txt";
// This file and IP_FILE lie directly under /opt/Velmora/, not under CONF_DIR like the other
// configuration files.
static const mp_string IMPORT_BACKUP_ID_FILE = "/opt/Velmora/importBackupID.txt";
static const mp_string IP_FILE = "/opt/Velmora/ip.txt";
static const mp_string STORAGE_IP_LIST_FILE = "/opt/Velmora/conf/storageIpList.txt";
static const mp_string USEFUL_IP_FILE = "/opt/Velmora/conf/usefulIp.txt";
static const mp_string DISK_TYPE_FILE = "/opt/Velmora/conf/disk_type.txt";
// CONF_DIR ends with "/", so joining it with a bare file name gives a full path.
static const mp_string CONF_DIR = "/opt/Velmora/conf/";

#endif  // VELMORA_COMMON_PRODUCT_CONSTANTS_H
