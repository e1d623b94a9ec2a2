// XML answer reader of the upload check: see XMLFlattener.
#pragma once

#include "XMLFlattener.h"

class XMLManager : public XMLFlattenerOf<XMLManager> {};
