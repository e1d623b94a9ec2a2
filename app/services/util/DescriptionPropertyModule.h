// A text dump of an object's own properties, for diagnostics. C++ has no
// run-time property list, so an object that wants to be dumped describes its
// declared properties itself (Describable); the dump walks that list.
#pragma once

#include <string>
#include <vector>

class Describable;

// One declared property: its name, its declared type ("" when it has none),
// the value's text form and, for an object value that can be described in
// turn, that object.
struct DescribedProperty {
    std::string name;
    std::string typeText;
    std::string valueText;
    const Describable* object = nullptr;
};

class Describable {
public:
    virtual ~Describable() = default;
    virtual std::string className() const = 0;
    // The properties the object's own class declares (not inherited ones).
    virtual std::vector<DescribedProperty> declaredProperties() const = 0;
};

class DescriptionPropertyModule {
public:
    static std::string descriptionAllProperty(const Describable& object);
    // Values whose class is listed are dumped in turn instead of shown by
    // their text form.
    static std::string descriptionAllProperty(const Describable& object, const std::vector<std::string>& customClasses);
    static std::string privateDescriptionProperty(const Describable& object,
                                                  const std::vector<std::string>& customClasses, int depth);
};
