/*
 * Renders a Describable's declared properties as text between header and footer lines that name
 * its class. The recursive walk writes one "name: value (type)" line per property. It descends
 * into a property's object only when that object's class name is in customClasses, wrapping the
 * nested lines in "{{" and "}}". Depth counts nesting and sets the tab prefix of plain lines.
 */
#include "util/DescriptionPropertyModule.h"

#include <algorithm>

std::string DescriptionPropertyModule::descriptionAllProperty(const Describable& object)
{
    // With an empty class list nothing is descended into, so each property prints as one line.
    return descriptionAllProperty(object, {});
}

std::string DescriptionPropertyModule::descriptionAllProperty(const Describable& object,
                                                              const std::vector<std::string>& customClasses)
{
    const std::string name = object.className();
    return "\n----------------- object(" + name + ") property -----------------\n" +
           privateDescriptionProperty(object, customClasses, 0) + "--------------- object(" + name +
           ") property end ---------------";
}

std::string DescriptionPropertyModule::privateDescriptionProperty(const Describable& object,
                                                                  const std::vector<std::string>& customClasses,
                                                                  int depth)
{
    std::string out;
    for (const auto& property : object.declaredProperties()) {
        // The declared type without its "T" markers, else the value's class.
        std::string type = property.typeText;
        // Every 'T' is removed, not just a leading one, e.g. "TMyType" becomes "Myype".
        type.erase(std::remove(type.begin(), type.end(), 'T'), type.end());
        if (type.empty() && property.object != nullptr)
            type = property.object->className();

        const bool descend = property.object != nullptr &&
                             std::find(customClasses.begin(), customClasses.end(), property.object->className()) !=
                                 customClasses.end();
        if (descend) {
            out += property.name + ": {{\n" + privateDescriptionProperty(*property.object, customClasses, depth + 1) +
                   "}} (" + type + ")\n";
        } else {
            // Depth is clamped at zero tabs; the "{{" lines above get no tab prefix at any depth.
            out += std::string(static_cast<std::size_t>(std::max(depth, 0)), '\t') + property.name + ": " +
                   property.valueText + " (" + type + ")\n";
        }
    }
    return out;
}
