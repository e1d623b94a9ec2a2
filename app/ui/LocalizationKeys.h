// Every key of the strings table "CuralisLocalizable" that the program looks
// up, in the window and in the sequencer and its view models. Each shipped
// language must hold exactly these keys.
#pragma once

#include <string>
#include <vector>

const std::vector<std::string>& localizationKeys();
