// Reader (and, on request, writer) of the XML configuration file ost_conf.xml.
//
// Layout: a root element of any name; sections are its child elements (the first of a name
// counts); keys are the child elements of a section (the last of a name counts) and a key's
// value is its FIRST attribute, whatever its name (the writer sets "value"). A key element
// without attributes is not a key.
//
// Every lookup compares the file's modification time (whole seconds) with the one of the last
// load and reloads on a difference, so edits apply while the host runs. A file that disappears
// after a load keeps answering from the last document; a file that becomes invalid makes
// lookups fail until it is valid again.
//
// Thread safety: one non-recursive mutex serialises lookups, reloads, settings and Init. The
// logger calls the reader for every record, so the reader never writes a log record; as part
// of a plug-in it writes nothing on its host's standard output or error either: failures are
// told by the results alone, and it reads modification times silently. Results are 0 for
// success and -1 for failure. The reader is created on first use and never destroyed.
#ifndef VELMORA_COMMON_CONFIG_XML_PARSER_H
#define VELMORA_COMMON_CONFIG_XML_PARSER_H

#include <pthread.h>

#include <map>
#include <memory>
#include <string>

#include "common/Types.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

class CConfigXmlParser {
public:
    static CConfigXmlParser* GetInstance();

    // Stores the path, forgets the remembered time and loads the file. Takes the reader's lock.
    mp_int32 Init(std::string path);
    // (Re)loads the file. The caller holds the reader's lock (the lookups and Init do).
    mp_int32 Load();
    // 1 when the path is set, the file's modification time can be read and differs from the
    // remembered one; else 0. The caller holds the reader's lock.
    mp_int32 IsModified();
    // Remembers the file's current modification time when it can be read; 0.
    mp_int32 UpdateModifyTime();

    // The first child element of `parent` named `name`, or null (also for a null parent).
    tinyxml2::XMLElement* GetChildElement(tinyxml2::XMLElement* parent, std::string name);
    // Every key of the section into `values`, a later element of a name overwriting an earlier.
    mp_void ParseNodeValue(tinyxml2::XMLElement* section, std::map<std::string, std::string>& values);

    mp_int32 GetValueString(std::string section, std::string key, std::string& value);
    mp_int32 GetValueString(std::string parent, std::string child, std::string key, std::string& value);

    // Typed lookups: the text converted as atoi/atof/atol/atoll do (no digits give 0). On
    // failure the output is left unchanged.
    mp_int32 GetValueBool(std::string section, std::string key, mp_int32& value);
    mp_int32 GetValueBool(std::string parent, std::string child, std::string key, mp_int32& value);
    mp_int32 GetValueInt32(std::string section, std::string key, mp_int32& value);
    mp_int32 GetValueInt32(std::string parent, std::string child, std::string key, mp_int32& value);
    mp_int32 GetValueFloat(std::string section, std::string key, mp_float& value);
    mp_int32 GetValueFloat(std::string parent, std::string child, std::string key, mp_float& value);
    mp_int32 GetValueInt64(std::string section, std::string key, mp_int64& value);
    mp_int32 GetValueInt64(std::string parent, std::string child, std::string key, mp_int64& value);
    mp_int32 GetValueUint64(std::string section, std::string key, mp_uint64& value);

    // Sets the attribute "value" of the first key element of that name (nothing is added when
    // there is none) and saves the whole document. The file is not reloaded first.
    mp_int32 SetValue(std::string section, std::string key, std::string value);
    mp_int32 SetValue(std::string parent, std::string child, std::string key, std::string& value);

    // Built at load and never destroyed (see GetInstance).
    static CConfigXmlParser* const m_instance;

private:
    CConfigXmlParser();
    ~CConfigXmlParser();
    CConfigXmlParser(const CConfigXmlParser&) = delete;
    CConfigXmlParser& operator=(const CConfigXmlParser&) = delete;

    // The document when one is loaded and valid, else null.
    tinyxml2::XMLDocument* Document();
    // Reloads when modified; 0 when the document may be consulted.
    mp_int32 RefreshForLookup();
    mp_int32 LookUp(tinyxml2::XMLElement* section, const std::string& key, std::string& value);

    std::string m_path;
    mp_int64 m_modifyTime;
    pthread_mutex_t m_lock;
    std::unique_ptr<tinyxml2::XMLDocument> m_document;
};

#endif  // VELMORA_COMMON_CONFIG_XML_PARSER_H
