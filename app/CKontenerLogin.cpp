// The checks made when a workstation or a picture device logs in, the
// reservation of station idents, and the small replies of the workstation
// command ORVA.
#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "app/OperatorRow.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "app/CKontener.h"
#include "DataBase/QueryRows.h"
#include "Event/systemEvent.h"
#include "Function/Decoder.h"
#include "TCP/CClient.h"
#include "Util/Date.h"
#include "platform/Settings.h"

namespace {

// The workstation protocol version this server speaks.
constexpr int kClientVersion[4] = {1, 1, 0, 8};
// Station idents are 16-bit numbers.
constexpr int kIdentLimit = 0x10000;

bool hexHasZero(int n) { return Integer::toHexString(n).indexOf(ZTString("0")) >= 0; }

// The ident search: `count` idents from `start` up, none of them existing,
// none with a hexadecimal digit 0, and no existing ident between the first
// and the last. Empty when there is no room below the ident limit.
std::vector<int> findIdents(int start, int count, const std::set<int>& existing) {
    std::vector<int> collected;
    for (int j = start; j <= kIdentLimit - count; ++j) {
        for (int k = j; k < j + count && k < kIdentLimit; ++k) {
            if (existing.count(k)) {
                ZTPrintStream::println("Istnieje juz identyfikator %d", k);
                collected.clear();
                j = k;
                break;
            }
            if (hexHasZero(k)) {
                ZTPrintStream::println("jest zero");
                continue;
            }
            collected.push_back(k);
            if (static_cast<int>(collected.size()) == count) return collected;
            j = k;
        }
    }
    return {};
}

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A device of the scan root that stands for a real port: it has a device
// behind it, and an 8250-style port ("ttyS*") also a UART type other than 0.
bool isPort(const std::filesystem::path& entry) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(entry / "device", ec))) return false;
    if (entry.filename().string().rfind("ttyS", 0) == 0) {
        const std::string type = firstLine(entry / "type");
        return !type.empty() && type != "0";
    }
    return true;
}

// The device path a [serial] mapping names, with links resolved when it exists.
std::string resolvedDevice(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

bool CKontener::checkClientVersion(ZTString version) {
    int parts[5];
    if (stringTokenizer(parts, 5, version, '.') != 4) return false;
    return std::equal(parts, parts + 4, kClientVersion);
}

int CKontener::stringTokenizer(int* values, int capacity, ZTString text, char separator) {
    const std::string s = text.str();
    int n = 0;
    size_t from = 0;
    while (n < capacity) {
        size_t end = s.find(separator, from);
        if (end == std::string::npos) end = s.size();
        const size_t length = end - from;
        if (length < 1 || length > 9) return -1;
        int value = 0;
        for (size_t i = from; i < end; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            value = value * 10 + (s[i] - '0');
        }
        values[n++] = value;
        if (end == s.size()) break;
        from = end + 1;
    }
    return n;
}

bool CKontener::isAcceptIP(sockaddr_in* peer) {
    const uint32_t address = ntohl(peer->sin_addr.s_addr);
    const int a = static_cast<int>(address >> 24), b = static_cast<int>((address >> 16) & 0xFF),
              c = static_cast<int>((address >> 8) & 0xFF), d = static_cast<int>(address & 0xFF);
    if (a == 127 && b == 0 && c == 0 && d <= 8) return true;
    auto octet = [](int v) { return ZTString::format("%d", v); };
    QueryRows rows(baza, SQLStatement("SELECT * FROM IPAccept WHERE (a='%s' OR a='*') AND (b='%s' OR b='*') AND "
                                 "(c='%s' OR c='*') AND (d='%s' OR d='*');",
                                 {octet(a), octet(b), octet(c), octet(d)}));
    return rows.size() > 0;
}

namespace {

// The operator row of a login and password as a workstation sends them, in
// the installation's code page.
bool operatorRow(DataBase* db, const ZTString& login, const ZTString& password, int* rights, int* status) {
    return orva::operatorRow(db, login.str(), password.str(), rights, status);
}

// Whether a listed connection other than `client` is logged in as `login`;
// the caller holds the list's lock.
bool loginInUse(ArrayList* clients, const ZTString& login, const CClient* client) {
    for (int i = 0; i < clients->size(); ++i) {
        CClient* other = static_cast<CClient*>(clients->get(i));
        if (other != client && other->isLoggedIn() && other->getLogin().equals(login)) return true;
    }
    return false;
}

}  // namespace

int CKontener::isCorrectLogin(ZTString login, ZTString password, CClient* client) {
    {
        std::lock_guard<ArrayList> hold(*arrayClient);
        if (loginInUse(arrayClient, login, client)) return 2;
    }
    // The look-up runs without the list: a login waiting on a busy database
    // must not hold up every broadcast.
    int rights = 0, status = 0;
    if (!operatorRow(baza, login, password, &rights, &status)) return 0;
    std::lock_guard<ArrayList> hold(*arrayClient);
    // The check and the login are one step under the list: a connection that
    // took the login meanwhile makes this one a login already in use.
    if (loginInUse(arrayClient, login, client)) return 2;
    if (client) {
        client->setUprawnienia(rights);
        client->setStatus(status);
        client->setLogin(login);
    }
    return 1;
}

int CKontener::isCorrectPassword(ZTString login, ZTString password, CClient* client) {
    int rights = 0, status = 0;
    if (!operatorRow(baza, login, password, &rights, &status)) return 0;
    if (client) {
        client->setUprawnienia(rights);
        client->setStatus(status);
    }
    return 1;
}

void CKontener::insertLogin(int type, ZTString login, Date since) {
    systemEvent e(255);
    switch (type) {
    case 1: e.setLogin(login); break;
    case 2: e.setBadLogin(login); break;
    case 3: e.setBreakConnect(login, since); break;
    case 4: e.setLogout(login, since); break;
    default: break;  // a server event with none of the four set
    }
    try {
        Decoder(this).decode(&e, false);
    } catch (CException& ex) {
        ZTPrintStream::println("insertLogin %d: not stored: %s", type, ex.getMessage().cstr());
    }
}

int CKontener::isEditSub(int subId) {
    std::lock_guard<ArrayList> hold(*arrayClient);
    for (int i = 0; i < arrayClient->size(); ++i)
        if (static_cast<CClient*>(arrayClient->get(i))->isEditSub(subId) >= 0) return i;
    return -1;
}

ZTString CKontener::getUserOrva() {
    std::string text;
    std::lock_guard<ArrayList> hold(*arrayClient);
    for (int i = 0; i < arrayClient->size(); ++i) {
        CClient* c = static_cast<CClient*>(arrayClient->get(i));
        if (!c->isLoggedIn()) continue;
        const CClient::BoundQuery q = c->getEmployeSQL();
        QueryRows rows(baza, q.sql, q.params);
        text += c->getUserInfo(rows.result()).str();
    }
    text += "$$";
    ZTPrintStream::println("USERS - text: %s", text.c_str());
    return ZTString(text.c_str());
}

bool CKontener::isCorrectLoginDUV(ZTString login, ZTString password, ZTString duvId) {
    // The bound form: the log shows the statement, never the password.
    QueryRows rows(baza, "SELECT * FROM DUV_index WHERE duv_id=? AND login=? AND password=? AND ident<>0;",
                   {duvId, login, password});
    return rows.size() > 0;
}

int* CKontener::reservedIdent(int start, int count, int subId) {
    if (count < 1 || start < 0) return nullptr;
    std::lock_guard<DataBase> hold(*baza);
    std::set<int> existing;
    {
        QueryRows rows(baza, SQLStatement("SELECT ident FROM Stacje WHERE ident>=%d ORDER BY ident;", {start}));
        if (rows.failed()) return nullptr;
        for (int i = 0; i < rows.size(); ++i) existing.insert(Integer::parseInt(rows.text(i, 0)));
    }
    if (start > kIdentLimit - count) return nullptr;
    const std::vector<int> idents = findIdents(start, count, existing);
    if (idents.empty()) return nullptr;

    SQLStatement inserts;
    for (int ident : idents)
        inserts.append(SQLStatement("INSERT INTO Stacje Values ('%d', '%d', '2', '0');", {ident, subId}));
    const ZTString error = baza->insertSQL(inserts);
    ZTPrintStream::println(inserts.render());
    if (error.length() > 0) {
        ZTPrintStream::println("reservedIdent: nothing reserved: %s", error.cstr());
        return nullptr;
    }
    int* result = new int[idents.size()];
    std::copy(idents.begin(), idents.end(), result);
    return result;
}

ZTString CKontener::getInfoOrva() {
    const ZTString text = ZTString::format("##%d/%d||$$", arrayClient->size(), kInfoCapacity);
    ZTPrintStream::println("INFO - text: %s", text.cstr());
    return text;
}

ZTString CKontener::getAllSerialComm() { return getAllSerialComm("/sys/class/tty"); }

ZTString CKontener::getAllSerialComm(const std::string& scanRoot) {
    std::vector<std::string> devices;  // "/dev/<name>" of every port found
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scanRoot, ec)) {
        if (isPort(entry.path())) devices.push_back("/dev/" + entry.path().filename().string());
    }
    std::sort(devices.begin(), devices.end());

    std::vector<std::string> names;
    std::set<std::string> mapped;
    for (const auto& [name, device] : orva::Settings::get().serialPorts()) {
        const std::string path = resolvedDevice(device);
        if (std::find(devices.begin(), devices.end(), path) == devices.end()) continue;
        names.push_back(name);
        mapped.insert(path);
    }
    for (const std::string& device : devices)
        if (!mapped.count(device)) names.push_back(device);
    if (names.empty()) return ZTString("");
    std::string text = "##";
    for (const std::string& name : names) text += name + "||";
    return ZTString(text + "$$");
}

int CKontener::getTCPPort() {
    QueryRows rows(baza, "SELECT value FROM config WHERE name='port';");
    if (rows.size() < 1) ORVA_THROW(OrvaException, "getTCPPort: configuration row port is missing");
    const int port = Integer::parseInt(rows.text(0, 0));
    if (port < 1 || port > 65535)
        ORVA_THROW(OrvaException, ZTString::format("getTCPPort: %d is no TCP port", port));
    return port;
}
