#include "DataBase/BackupArchive.h"

#include <cstring>

#include "DataBase/ScrambleVfs.h"
#include "platform/Files.h"

namespace orva {

namespace {

// The file's bytes followed by its repeat byte (a zero byte for an empty file).
void appendWithRepeat(std::string* out, const std::string& bytes) {
    out->append(bytes);
    out->push_back(bytes.empty() ? '\0' : bytes.back());
}

}  // namespace

bool readArchiveSources(const std::string& directory, std::string* keyBytes, std::string* databaseBytes,
                        std::string* error) {
    const std::string keyPath = directory + "/" + kArchiveKeyFileName;
    if (!readWholeFile(keyPath, keyBytes, error)) return false;
    if (keyBytes->size() != kArchiveKeySize) {
        *error = keyPath + " has " + std::to_string(keyBytes->size()) + " bytes, not " +
                 std::to_string(kArchiveKeySize);
        return false;
    }
    return readWholeFile(directory + "/" + kArchiveDatabaseFileName, databaseBytes, error);
}

bool writeBackupArchive(const std::string& keyBytes, const std::string& databaseBytes,
                        const std::string& archivePath, std::string* error) {
    if (keyBytes.size() != kArchiveKeySize) {
        *error = "the key file has " + std::to_string(keyBytes.size()) + " bytes, not " +
                 std::to_string(kArchiveKeySize);
        return false;
    }
    std::string archive;
    archive.reserve(keyBytes.size() + databaseBytes.size() + 2);
    appendWithRepeat(&archive, keyBytes);
    appendWithRepeat(&archive, databaseBytes);
    return writeFileDurably(archivePath, archive, error);
}

bool archiveDirectory(const std::string& directory, const std::string& archivePath, std::string* error) {
    std::string key, database;
    if (!readArchiveSources(directory, &key, &database, error)) return false;
    return writeBackupArchive(key, database, archivePath, error);
}

bool splitBackupArchive(const std::string& archive, const std::string& databaseKey, std::string* keyPart,
                        std::string* databasePart, std::string* error) {
    const size_t header = sizeof kScrambleHeader;
    const size_t dbStart = kArchiveKeySize + 1;
    if (archive.size() < dbStart + header + 1) {
        *error = "the archive has " + std::to_string(archive.size()) + " bytes, too few for a key file and a database";
        return false;
    }
    if (archive[kArchiveKeySize] != archive[kArchiveKeySize - 1]) {
        *error = "the key file's repeat byte does not match";
        return false;
    }
    if (archive[archive.size() - 1] != archive[archive.size() - 2]) {
        *error = "the database file's repeat byte does not match";
        return false;
    }
    std::string key;
    if (!chooseScrambleKey(databaseKey.c_str(), &key, error)) return false;
    char plain[sizeof kScrambleHeader];
    scrambleBytes(key, 0, archive.data() + dbStart, header, plain);
    if (std::memcmp(plain, kScrambleHeader, header) != 0) {
        *error = "the database part is no database of this installation's key";
        return false;
    }
    keyPart->assign(archive, 0, kArchiveKeySize);
    databasePart->assign(archive, dbStart, archive.size() - dbStart - 1);
    return true;
}

}  // namespace orva
