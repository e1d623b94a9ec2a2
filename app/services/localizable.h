// Text lookup for everything the user sees: the key is looked up in the
// strings table "CuralisLocalizable" of the application bundle, in the
// interface language in force; a key the table lacks comes back unchanged.
#pragma once

#include <string>

std::string localizable(const std::string& key);

// The language the lookups use (the first preferred language the bundle has).
std::string localizableLanguage();
// Forgets the loaded table, so the next lookup re-reads bundle and language
// (after the language setting changed, or in tests).
void resetLocalizable();
