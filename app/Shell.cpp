#include "app/Shell.h"

#include <cstring>

#include "IO/CFile.h"
#include "platform/CodePage.h"
#include "platform/Settings.h"

namespace orva {

namespace {

std::string text(int number) { return CFile::getText(number).str(); }

ShellReply refused(int caption, int number) {
    ShellReply r;
    r.caption = text(caption);
    r.lines.push_back(text(number));
    return r;
}

}  // namespace

ShellReply Shell::failure(const std::string& reason) {
    ShellReply r;
    r.caption = kErrorCaption;
    r.lines.push_back(reason);
    return r;
}

std::vector<std::pair<std::string, std::string>> Shell::statusRows() {
    const ShellStatus s = backend_.status();
    return {{text(607), s.start}, {text(608), s.address}, {text(609), s.workstations},
            {text(610), s.events}, {text(611), s.ports},  {text(612), s.cards}};
}

ShellReply Shell::status() {
    if (ending()) return failure(kEnding);
    ShellReply r;
    r.ok = true;
    r.lines.push_back(text(601));
    for (const auto& [label, value] : statusRows()) r.lines.push_back(label + " " + value);
    return r;
}

std::string Shell::versionLine() {
    // "v.%s %s dbv.%s" with an empty middle part: two blanks.
    return "v." + std::string(kVersion) + "  dbv." + backend_.databaseVersion();
}

ShellReply Shell::about() {
    if (ending()) return failure(kEnding);
    ShellReply r;
    r.ok = true;
    r.lines = {text(600), versionLine()};
    return r;
}

int Shell::characterCount(const std::string& s) {
    int n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool Shell::commit(ShellReply* reply, const std::function<bool()>& askerGone) {
    if (askerGone && askerGone()) {
        *reply = failure(kAskerGone);
        reply->abandoned = true;
        return false;
    }
    reply->committed = true;
    ending_ = true;
    return true;
}

ShellReply Shell::exitCheck(const std::string& login, const std::string& password,
                            const std::function<bool()>& askerGone) {
    // The database may be closed already: no login could be checked.
    if (ending()) return failure(kEnding);
    if (characterCount(password) > kMaxPasswordChars) return refused(618, 619);
    if (password.empty()) return refused(618, 620);
    if (login.empty()) return refused(618, 621);
    // The installation keeps logins and passwords in its code page: a
    // character it lacks could never match, and is named as the reason.
    const std::string& codePage = Settings::get().codepageAnsi;
    std::string converted;
    const bool fits = convertText(login, "UTF-8", codePage, &converted) &&
                      convertText(password, "UTF-8", codePage, &converted);
    explicit_bzero(converted.data(), converted.size());
    if (!fits)
        return failure("the login or the password holds a character that the installation's code page " + codePage +
                       " lacks");
    if (!backend_.loginExists(login, password)) return refused(617, 622);
    ShellReply r;
    if (!commit(&r, askerGone)) return r;
    r.ok = true;
    ShellBackend* backend = &backend_;
    r.finish = [backend, login] { backend->closeProgram(login); };
    return r;
}

ShellReply Shell::backup(const std::string& path) {
    if (ending()) return failure(kEnding);
    std::string error;
    if (!backend_.backup(path, &error)) return failure(error);
    ShellReply r;
    r.ok = true;
    r.lines.push_back(path);
    return r;
}

ShellReply Shell::restore(const std::string& path, const std::function<bool()>& askerGone) {
    // One restore a run: a second would keep the restored database in place
    // of the one the first kept.
    if (ending()) return failure(kEnding);
    std::string error;
    if (!backend_.checkRestore(path, &error)) return failure(error);
    ShellReply r;
    if (!commit(&r, askerGone)) {
        backend_.discardRestore();
        return r;
    }
    std::string text;
    r.ok = backend_.restore(path, &text);
    if (!r.ok) r.caption = kErrorCaption;
    r.lines.push_back(text);
    // Receiving has stopped and the database is closed, in place or not.
    ShellBackend* backend = &backend_;
    r.finish = [backend] { backend->endAfterRestore(); };
    return r;
}

ShellReply Shell::iconState() {
    ShellReply r;
    r.ok = true;
    r.lines.push_back(backend_.taskIconState() == 2 ? "2" : "1");
    return r;
}

std::string Shell::withBackupExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A folder's name ("DIR/", ".", "..") stays as it is, and is refused as
    // a folder, not turned into a hidden ".bak" inside it.
    const std::string name = path.substr(nameStart);
    if (name.empty() || name == "." || name == "..") return path;
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > nameStart) return path;
    return path + ".bak";
}

}  // namespace orva
