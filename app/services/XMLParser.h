// XML answer reader of the HTTP client: see XMLFlattener.
#pragma once

#include "XMLFlattener.h"

class XMLParser : public XMLFlattenerOf<XMLParser> {};
