// Parses an XML document and flattens it into a table from element names to
// texts. XMLManager and XMLParser are this one design under two names.
//
// Outside answers are parsed without network access, and documents that
// carry a document type declaration are refused: no entity of any kind is
// declared, expanded or fetched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

class XMLFlattener {
public:
    using Leaves = std::map<std::string, std::string>;
    // A text, or, under a top-level element name, a table of texts.
    using Value = std::variant<std::string, Leaves>;
    using Table = std::map<std::string, Value>;

    // Parser option bits: repair malformed XML, keep CDATA sections, keep
    // white-space text nodes; the default load uses all three.
    static constexpr int kOptionRepair = 0x400;
    static constexpr int kOptionKeepCDATA = 0x1000000;
    static constexpr int kOptionKeepWhitespace = 0x2000000;
    static constexpr int kDefaultOptions = kOptionRepair | kOptionKeepCDATA | kOptionKeepWhitespace;

    // loadXMLWithOption with the default options.
    bool loadXmlWithParent(const std::optional<std::string>& parent);
    // Parses the bytes (reading the file at the first load when built from a
    // path) and replaces the table. True when the table is not empty; on a
    // missing file or a parse failure the error text says why.
    bool loadXMLWithOption(int options, const std::optional<std::string>& parent);

    // With a non-blank parent: datas[parent][key]; otherwise datas[key] when
    // that is a text. None when missing.
    std::optional<std::string> getDataForKey(const std::string& key,
                                             const std::optional<std::string>& parent) const;
    std::vector<std::string> getDataForKeyArray(const std::vector<std::string>& keys,
                                                const std::optional<std::string>& parent) const;
    // datas[parent] when it is a table.
    std::optional<Leaves> getDataForParent(const std::string& parent) const;
    Table getAllData() const { return datas_; }

    static Table XMLParse(_xmlDoc* document, const std::optional<std::string>& parent);
    static Leaves XMLRecursion(_xmlNode* nodes);

    const std::string& path() const { return path_; }
    const std::optional<std::string>& ErrorData() const { return errorData_; }

protected:
    XMLFlattener() = default;
    void setXmlData(std::string bytes) { xmlData_ = std::move(bytes); }
    void setPath(std::string path) { path_ = std::move(path); }

private:
    std::optional<std::string> xmlData_;
    std::string path_;
    Table datas_;
    std::optional<std::string> errorData_;
};

// The constructors of a named reader: from bytes, from text (kept as its
// UTF-8 bytes) or from a file read at the first load.
template <class Self>
class XMLFlattenerOf : public XMLFlattener {
public:
    static Self initWithXMLData(std::string bytes) {
        Self reader;
        reader.setXmlData(std::move(bytes));
        return reader;
    }
    static Self initWithXMLString(const std::string& text) { return initWithXMLData(text); }
    static Self initWithFilePath(std::string path) {
        Self reader;
        reader.setPath(std::move(path));
        return reader;
    }
};
