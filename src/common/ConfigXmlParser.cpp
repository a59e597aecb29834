/*
 * Serves ost_conf.xml settings from one tinyxml2 document held by a single reader object. Each
 * string lookup takes the reader's lock, then reloads the document through IsModified and Load
 * when the file's modification time has changed. It then finds the section with GetChildElement
 * and the key with LookUp. The typed getters only convert what GetValueString returns. SetValue
 * edits the loaded document, saves it and records the new time so that the next lookup does not
 * reload the file it just wrote. m_path, m_modifyTime and m_document are shared by every method,
 * guarded by m_lock.
 */
#include "common/ConfigXmlParser.h"

#include <sys/stat.h>
#include <tinyxml2.h>

#include <cstdio>
#include <cstdlib>

#include "common/File.h"
#include "common/Log.h"
#include "common/LogConstants.h"
#include "common/ProductConstants.h"
#include "common/Thread.h"
#include "common/Utils.h"

namespace {
// The reader runs under its own lock and for every log record, so it reads modification times
// without File::GetlLastModifyTime, which would write a record on failure.
bool ReadModifyTime(const std::string& path, mp_int64& time)
{
    // st_mtime holds whole seconds, so an edit made within the same second as the last load leaves
    // the time unchanged and is not seen. On failure `time` is left untouched.
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0) {
        return false;
    }
    time = static_cast<mp_int64>(info.st_mtime);
    return true;
}

// Holds the reader's lock and marks the thread as inside the logging machinery.
class ReaderLock {
public:
    // Members are built in declaration order whatever the initialiser list says, so the reentry
    // guard is set before the mutex is taken and lifted only after it is released.
    explicit ReaderLock(pthread_mutex_t* lock) : m_autoLock(lock) {}

private:
    LogReentryGuard m_guard;
    ThreadAutoLock m_autoLock;
};
}  // namespace

CConfigXmlParser* CConfigXmlParser::GetInstance()
{
    // Created once and never destroyed: threads of the host may still look up settings (through
    // the logger) while static objects are destroyed at exit.
    static CConfigXmlParser* const instance = new CConfigXmlParser();
    return instance;
}

// Calling GetInstance during static initialisation makes the reader exist before main; the
// function-local static keeps it to one object even if another initialiser calls GetInstance
// first.
CConfigXmlParser* const CConfigXmlParser::m_instance = CConfigXmlParser::GetInstance();

CConfigXmlParser::CConfigXmlParser() : m_modifyTime(0)
{
    (void)Thread::InitLock(&m_lock);
}

CConfigXmlParser::~CConfigXmlParser()
{
    (void)Thread::DestroyLock(&m_lock);
}

mp_int32 CConfigXmlParser::Init(std::string path)
{
    ReaderLock lock(&m_lock);
    m_path = path;
    // When Load fails, the time stays 0, which differs from any real modification time. Every
    // later lookup therefore sees the file as modified and retries the load until it succeeds.
    m_modifyTime = 0;
    return Load();
}

mp_int32 CConfigXmlParser::Load()
{
    if (File::FileExist(m_path) != 1) {
        return -1;
    }
    // A missing file returns -1 above without touching the old document, which keeps answering.
    // Past this point the old document is gone. A parse failure keeps the new document with its
    // error set, so Document() gives null, and m_modifyTime stays stale so each lookup parses the
    // file again.
    m_document.reset();
    // Entity processing is on and white space is preserved, so a value keeps its blanks and line
    // breaks exactly as written in the attribute.
    m_document.reset(new (std::nothrow) tinyxml2::XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE));
    if (!m_document) {
        return -1;
    }
    // Read through the checked read loop: a failed read fails the load, it never parses the
    // bytes before it as the whole file.
    std::string text;
    if (File::ReadText(m_path, text) != 0) {
        m_document.reset();
        return -1;
    }
    if (m_document->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        return -1;
    }
    mp_int64 time = 0;
    if (!ReadModifyTime(m_path, time)) {
        return -1;
    }
    m_modifyTime = time;
    return 0;
}

mp_int32 CConfigXmlParser::IsModified()
{
    mp_int64 time = 0;
    // An empty path means Init never ran; answering 0 leaves RefreshForLookup to fail on the
    // missing document instead of loading nothing.
    if (m_path.empty() || !ReadModifyTime(m_path, time)) {
        return 0;
    }
    return time != m_modifyTime ? 1 : 0;
}

mp_int32 CConfigXmlParser::UpdateModifyTime()
{
    // Only the time is refreshed, not the document: an edit made before this call is then not
    // loaded until the file changes again.
    ReaderLock lock(&m_lock);
    mp_int64 time = 0;
    if (ReadModifyTime(m_path, time)) {
        m_modifyTime = time;
    }
    return 0;
}

tinyxml2::XMLElement* CConfigXmlParser::GetChildElement(tinyxml2::XMLElement* parent, std::string name)
{
    if (parent == nullptr) {
        return nullptr;
    }
    return parent->FirstChildElement(name.c_str());
}

mp_void CConfigXmlParser::ParseNodeValue(tinyxml2::XMLElement* section,
                                         std::map<std::string, std::string>& values)
{
    if (section == nullptr) {
        return;
    }
    // Elements without any attribute are skipped and do not erase a value taken from an earlier
    // element of the same name.
    for (tinyxml2::XMLElement* key = section->FirstChildElement(); key != nullptr;
         key = key->NextSiblingElement()) {
        const tinyxml2::XMLAttribute* first = key->FirstAttribute();
        if (first == nullptr) {
            continue;
        }
        values[key->Name()] = first->Value();
    }
}

tinyxml2::XMLDocument* CConfigXmlParser::Document()
{
    if (!m_document || m_document->Error()) {
        return nullptr;
    }
    return m_document.get();
}

mp_int32 CConfigXmlParser::RefreshForLookup()
{
    if (IsModified() == 1 && Load() != 0) {
        return -1;
    }
    return Document() == nullptr ? -1 : 0;
}

mp_int32 CConfigXmlParser::LookUp(tinyxml2::XMLElement* section, const std::string& key,
                                  std::string& value)
{
    // The key as ParseNodeValue would give it (the last element of the name with an attribute
    // counts), without building the map of the whole section: the logger looks keys up for
    // every record, also for those whose level is off.
    const char* found = nullptr;
    // All siblings of the key's name are walked and the last one with an attribute wins. For
    // example, <k value="a"/><k/><k v="b"/> gives "b", and <k value="a"/><k/> gives "a". `found`
    // points into the document, which stays valid because the lock is held and no reload can run
    // before the copy below.
    for (tinyxml2::XMLElement* element = section != nullptr ? section->FirstChildElement(key.c_str()) : nullptr;
         element != nullptr; element = element->NextSiblingElement(key.c_str())) {
        const tinyxml2::XMLAttribute* first = element->FirstAttribute();
        if (first != nullptr) {
            found = first->Value();
        }
    }
    if (found == nullptr) {
        return -1;
    }
    value = found;
    return 0;
}

mp_int32 CConfigXmlParser::GetValueString(std::string section, std::string key, std::string& value)
{
    ReaderLock lock(&m_lock);
    if (RefreshForLookup() != 0) {
        return -1;
    }
    // RefreshForLookup returned 0, so Document() is not null here. A document without a root
    // element gives a null parent, which GetChildElement turns into null.
    tinyxml2::XMLElement* sectionElement = GetChildElement(Document()->RootElement(), section);
    if (sectionElement == nullptr) {
        return -1;
    }
    if (LookUp(sectionElement, key, value) != 0) {
        return -1;
    }
    return 0;
}

mp_int32 CConfigXmlParser::GetValueString(std::string parent, std::string child, std::string key,
                                          std::string& value)
{
    ReaderLock lock(&m_lock);
    if (RefreshForLookup() != 0) {
        return -1;
    }
    tinyxml2::XMLElement* parentElement = GetChildElement(Document()->RootElement(), parent);
    // A missing parent gives null here, and GetChildElement passes the null on, so one check
    // covers both levels.
    tinyxml2::XMLElement* childElement = GetChildElement(parentElement, child);
    if (childElement == nullptr) {
        return -1;
    }
    if (LookUp(childElement, key, value) != 0) {
        return -1;
    }
    return 0;
}

mp_int32 CConfigXmlParser::GetValueBool(std::string section, std::string key, mp_int32& value)
{
    std::string text;
    if (GetValueString(section, key, text) != 0) {
        return -1;
    }
    // Any text whose leading digits are not zero counts as true: "2" gives 1, while "true" and ""
    // give 0.
    value = atoi(text.c_str()) != 0 ? 1 : 0;
    return 0;
}

mp_int32 CConfigXmlParser::GetValueBool(std::string parent, std::string child, std::string key,
                                        mp_int32& value)
{
    std::string text;
    if (GetValueString(parent, child, key, text) != 0) {
        return -1;
    }
    value = atoi(text.c_str()) != 0 ? 1 : 0;
    return 0;
}

mp_int32 CConfigXmlParser::GetValueInt32(std::string section, std::string key, mp_int32& value)
{
    std::string text;
    if (GetValueString(section, key, text) != 0) {
        return -1;
    }
    value = atoi(text.c_str());
    return 0;
}

mp_int32 CConfigXmlParser::GetValueInt32(std::string parent, std::string child, std::string key,
                                         mp_int32& value)
{
    std::string text;
    if (GetValueString(parent, child, key, text) != 0) {
        return -1;
    }
    value = atoi(text.c_str());
    return 0;
}

mp_int32 CConfigXmlParser::GetValueFloat(std::string section, std::string key, mp_float& value)
{
    std::string text;
    if (GetValueString(section, key, text) != 0) {
        return -1;
    }
    value = static_cast<mp_float>(atof(text.c_str()));
    return 0;
}

mp_int32 CConfigXmlParser::GetValueFloat(std::string parent, std::string child, std::string key,
                                         mp_float& value)
{
    std::string text;
    if (GetValueString(parent, child, key, text) != 0) {
        return -1;
    }
    value = static_cast<mp_float>(atof(text.c_str()));
    return 0;
}

mp_int32 CConfigXmlParser::GetValueInt64(std::string section, std::string key, mp_int64& value)
{
    std::string text;
    if (GetValueString(section, key, text) != 0) {
        return -1;
    }
    value = atol(text.c_str());
    return 0;
}

mp_int32 CConfigXmlParser::GetValueInt64(std::string parent, std::string child, std::string key,
                                         mp_int64& value)
{
    std::string text;
    if (GetValueString(parent, child, key, text) != 0) {
        return -1;
    }
    value = atol(text.c_str());
    return 0;
}

mp_int32 CConfigXmlParser::GetValueUint64(std::string section, std::string key, mp_uint64& value)
{
    std::string text;
    if (GetValueString(section, key, text) != 0) {
        return -1;
    }
    // atoll's signed result is cast to unsigned, so "-1" becomes 18446744073709551615.
    value = static_cast<mp_uint64>(atoll(text.c_str()));
    return 0;
}

// A key element that is not there changes nothing, yet the whole document is still saved to the
// file.
mp_int32 CConfigXmlParser::SetValue(std::string section, std::string key, std::string value)
{
    ReaderLock lock(&m_lock);
    if (File::FileExist(m_path) != 1) {
        return -1;
    }
    tinyxml2::XMLDocument* document = Document();
    if (document == nullptr) {
        return -1;
    }
    tinyxml2::XMLElement* sectionElement = GetChildElement(document->RootElement(), section);
    if (sectionElement == nullptr) {
        return -1;
    }
    tinyxml2::XMLElement* keyElement = sectionElement->FirstChildElement(key.c_str());
    if (keyElement != nullptr) {
        keyElement->SetAttribute("value", value.c_str());
    }
    (void)document->SaveFile(m_path.c_str());
    // The time of the file just written is remembered so the next lookup does not reload it. This
    // overload returns -1 when that time cannot be read, even though the file was saved.
    mp_int64 time = 0;
    if (!ReadModifyTime(m_path, time)) {
        return -1;
    }
    m_modifyTime = time;
    return 0;
}

mp_int32 CConfigXmlParser::SetValue(std::string parent, std::string child, std::string key,
                                    std::string& value)
{
    ReaderLock lock(&m_lock);
    if (File::FileExist(m_path) != 1) {
        return -1;
    }
    tinyxml2::XMLDocument* document = Document();
    if (document == nullptr) {
        return -1;
    }
    tinyxml2::XMLElement* parentElement = GetChildElement(document->RootElement(), parent);
    tinyxml2::XMLElement* childElement = GetChildElement(parentElement, child);
    if (childElement == nullptr) {
        return -1;
    }
    tinyxml2::XMLElement* keyElement = childElement->FirstChildElement(key.c_str());
    if (keyElement != nullptr) {
        keyElement->SetAttribute("value", value.c_str());
    }
    (void)document->SaveFile(m_path.c_str());
    mp_int64 time = 0;
    // Unlike the two-level overload above, a time that cannot be read still gives 0 here, and the
    // old time is kept, so the next lookup reloads the file.
    if (ReadModifyTime(m_path, time)) {
        m_modifyTime = time;
    }
    return 0;
}
