/*
 * Reads XML bytes once, from memory or a size-limited file, parses them with libxml2 and flattens
 * the tree into a two-level map. parseDocument puts error and DOCTYPE callbacks on its own parser
 * context and gets their outcome back through a ParseReport reached by the context's _private
 * pointer; the generic error handler is swapped out for the parse and restored afterwards.
 * XMLParse keeps the top-level element's leaves, either nested under its name or merged in for a
 * matching parent, and XMLRecursion turns the elements below into name-to-text entries. The
 * getters only read the stored table.
 */
#include "XMLFlattener.h"

#include "TextUtil.h"
#include "platform/LocalFile.h"

#include <climits>
#include <iterator>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <memory>
#include <system_error>
#include <filesystem>

namespace {

// A missing parent and one made only of blanks and tabs both mean no parent filter.
bool isBlank(const std::optional<std::string>& parent) {
    return !parent || curalis::text::trimBlanks(*parent).empty();
}

std::string nodeName(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

// The concatenated text of every text and CDATA descendant.
std::string stringValue(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    if (!content) return {};
    std::string value(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return value;
}

// What one parse leaves behind besides the tree.
struct ParseReport {
    std::string firstError;
    bool doctypeRefused = false;
};

// Every error and warning of the parser comes here instead of stderr; the
// first one is kept as the description of a failure.
void collectError(void* userData, xmlErrorPtr error) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
    auto* report = static_cast<ParseReport*>(ctxt->_private);
    // Only the first non-warning error is kept; everything after it is dropped.
    if (!report || !report->firstError.empty() || !error || !error->message) return;
    if (error->level == XML_ERR_WARNING) return;
    std::string message = error->message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    report->firstError = "line " + std::to_string(error->line) + ": " + message;
}

// A document type declaration is where entities are declared and external
// subsets named; answers from a server never need one, so the parse stops
// right there, before any of it is read.
void refuseDoctype(void* userData, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
    if (auto* report = static_cast<ParseReport*>(ctxt->_private)) report->doctypeRefused = true;
    // Stopping the parser also disables its callbacks, which parseDocument later reads back
    // through disableSAX.
    xmlStopParser(ctxt);
}

// libxml2 reports a few failures (input encoding conversion) without a
// parser context, through its per-thread generic handler; those are silenced
// for the length of a parse instead of landing on stderr.
void ignoreGenericError(void*, const char*, ...) {}

class QuietGenericErrors {
public:
    // The current handler and context are saved so the destructor restores them on every return
    // path of the parse.
    QuietGenericErrors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, ignoreGenericError);
    }
    ~QuietGenericErrors() { xmlSetGenericErrorFunc(context_, handler_); }
    QuietGenericErrors(const QuietGenericErrors&) = delete;
    QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

private:
    xmlGenericErrorFunc handler_;
    void* context_;
};

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Parses `bytes`; on failure returns null and sets `error`.
DocPtr parseDocument(const std::string& bytes, int options, std::string& error) {
    // The memory parser takes an int length, so anything above INT_MAX is refused before the cast.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        error = "XML data too large: " + std::to_string(bytes.size()) + " bytes";
        return nullptr;
    }
    xmlInitParser();
    QuietGenericErrors quiet;
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
    if (!ctxt) {
        error = "XML parser could not be created";
        return nullptr;
    }
    const bool repair = options & XMLFlattener::kOptionRepair;
    // Network access is always off; clearing one of the header's keep bits turns on the matching
    // libxml NO flag.
    int parserOptions = XML_PARSE_NONET;
    if (repair) parserOptions |= XML_PARSE_RECOVER;
    if (!(options & XMLFlattener::kOptionKeepCDATA)) parserOptions |= XML_PARSE_NOCDATA;
    if (!(options & XMLFlattener::kOptionKeepWhitespace)) parserOptions |= XML_PARSE_NOBLANKS;
    xmlCtxtUseOptions(ctxt, parserOptions);

    ParseReport report;
    ctxt->_private = &report;
    ctxt->sax->serror = collectError;
    ctxt->sax->internalSubset = refuseDoctype;
    ctxt->vctxt.error = nullptr;
    ctxt->vctxt.warning = nullptr;

    xmlParseDocument(ctxt);
    DocPtr doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    // The parser halts (and so disables its callbacks) on what it cannot
    // recover from: limits on depth or text size, exhausted memory, our stop.
    const bool halted = ctxt->disableSAX != 0;
    const bool wellFormed = ctxt->wellFormed != 0;
    xmlFreeParserCtxt(ctxt);

    if (report.doctypeRefused) {
        error = "XML document type declarations are not accepted";
        return nullptr;
    }
    // With repair on, a document that is not well-formed is still accepted as long as a root
    // element survives; a halt is refused either way.
    if (!doc || halted || (!repair && !wellFormed) || !xmlDocGetRootElement(doc.get())) {
        error = report.firstError.empty() ? "XML document has no root element" : report.firstError;
        return nullptr;
    }
    return doc;
}

}  // namespace

bool XMLFlattener::loadXmlWithParent(const std::optional<std::string>& parent) {
    return loadXMLWithOption(kDefaultOptions, parent);
}

bool XMLFlattener::loadXMLWithOption(int options, const std::optional<std::string>& parent) {
    if (!xmlData_) {
        // The file is read only at the first load; later loads reuse the cached bytes, even when
        // the file has changed.
        auto file = curalis::platform::readRegularFile(path_, curalis::platform::kMaxDataFileSize);
        // Missing and non-regular files get the not-found message; any other read failure gets the
        // cannot-read message.
        if (file.status == curalis::platform::LocalFileRead::Status::Missing ||
            file.status == curalis::platform::LocalFileRead::Status::NotRegular) {
            errorData_ = "Not found data file: " + path_;
            return false;
        }
        if (!file.ok()) {
            errorData_ = "Cannot read data file: " + path_;
            return false;
        }
        xmlData_ = std::move(file.data);
    }
    std::string error;
    DocPtr doc = parseDocument(*xmlData_, options, error);
    if (!doc) {
        errorData_ = error;
        return false;
    }
    // The table is replaced only after a successful parse; on failure the previous table stays.
    datas_ = XMLParse(doc.get(), parent);
    // With a parent that matches no root name, the table is empty and the load reports false.
    return !datas_.empty();
}

XMLFlattener::Table XMLFlattener::XMLParse(xmlDoc* document, const std::optional<std::string>& parent) {
    Table result;
    const bool blank = isBlank(parent);
    for (xmlNode* node = document->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        Leaves leaves = XMLRecursion(node->children);
        const std::string name = nodeName(node);
        // With parent "resp" and root <resp><a>1</a></resp>, the table becomes {a: "1"}; with no
        // parent it becomes {resp: {a: "1"}}.
        if (parent && name == *parent) {
            for (auto& [key, value] : leaves) result[key] = std::move(value);
        } else if (blank) {
            result[name] = std::move(leaves);
        }
    }
    return result;
}

XMLFlattener::Leaves XMLFlattener::XMLRecursion(xmlNode* nodes) {
    Leaves result;
    for (xmlNode* node = nodes; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        // Every kind of child counts here, white-space text included.
        int children = 0;
        for (xmlNode* c = node->children; c && children < 2; c = c->next) ++children;
        // An element with zero or one child node is a leaf holding all its descendant text, so
        // <a><c>1</c></a> gives a: "1" and no c. An element with more children is flattened into
        // this same level, and later names overwrite earlier ones, so <b><c>1</c><c>2</c></b>
        // gives c: "2".
        if (children < 2) {
            result[nodeName(node)] = stringValue(node);
        } else {
            for (auto& [key, value] : XMLRecursion(node->children)) result[key] = std::move(value);
        }
    }
    return result;
}

std::optional<std::string> XMLFlattener::getDataForKey(const std::string& key,
                                                       const std::optional<std::string>& parent) const {
    if (!isBlank(parent)) {
        const auto leaves = getDataForParent(*parent);
        if (!leaves) return std::nullopt;
        const auto it = leaves->find(key);
        if (it == leaves->end()) return std::nullopt;
        return it->second;
    }
    const auto it = datas_.find(key);
    if (it == datas_.end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    return std::nullopt;
}

std::vector<std::string> XMLFlattener::getDataForKeyArray(const std::vector<std::string>& keys,
                                                          const std::optional<std::string>& parent) const {
    std::vector<std::string> values;
    for (const auto& key : keys)
        if (auto value = getDataForKey(key, parent)) values.push_back(std::move(*value));
    return values;
}

std::optional<XMLFlattener::Leaves> XMLFlattener::getDataForParent(const std::string& parent) const {
    const auto it = datas_.find(parent);
    if (it == datas_.end()) return std::nullopt;
    // Returns a copy of the nested table; a top-level text under that name yields none.
    if (const auto* leaves = std::get_if<Leaves>(&it->second)) return *leaves;
    return std::nullopt;
}
