#pragma once
// The installation's own language texts: data.dat written into the base
// directory from lang/data.txt with the settings' language key, then loaded.
#include <gtest/gtest.h>

#include <string>

#include "IO/CFile.h"
#include "platform/Settings.h"

namespace orva::test {

inline void loadInstallationTexts() {
    const orva::Settings& s = orva::Settings::get();
    ASSERT_TRUE(CFile::writeLanguageFile(ZTString(std::string(ORVA_SOURCE_DIR) + "/lang/data.txt"),
                                         ZTString(s.baseDir + "/data.dat"), ZTString(s.keyLanguage)));
    CFile::decodeFile();
}

}  // namespace orva::test
