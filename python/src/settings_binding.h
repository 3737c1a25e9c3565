// A settings struct as a Python class whose attributes are the fields that
// the library's table of it names (slam/settings_table.h, and the
// localiser's in slam/localization_session.h), so that a new setting needs
// no line in the bindings. A table is a callable table(settings, visit)
// that visits every field with its name.
#ifndef TARNWICK_PYTHON_SETTINGS_BINDING_H
#define TARNWICK_PYTHON_SETTINGS_BINDING_H

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "slam/settings_table.h"

namespace tarnwick::python {

namespace settings_detail {

namespace py = pybind11;

inline const char* help_of(const char*) { return ""; }
inline const char* help_of(const SettingName& name) { return name.help; }

// Calls f with the field of settings that key names; false when none does.
template <class Settings, class Table, class F>
bool with_setting(Settings& settings, const Table& table, const std::string& key, F&& f) {
    bool found = false;
    table(settings, [&](const auto& name, auto& field) {
        if (!found && key == setting_key(name)) {
            found = true;
            f(field);
        }
    });
    return found;
}

// An integer setting takes integers alone, a flag True or False, a start
// that may be unset None as well. numpy's scalars count as what they are:
// an integer is whatever Python can use as an index, a number whatever
// converts to a float.
template <class Field>
void check_type(const std::string& key, const py::handle& value) {
    const bool is_bool = py::isinstance<py::bool_>(value);
    const bool is_int = !is_bool && PyIndex_Check(value.ptr());
    const bool is_number = is_int || (!is_bool && py::hasattr(value, "__float__"));
    if constexpr (std::is_same_v<Field, bool>) {
        if (!is_bool) throw py::type_error(key + " is True or False");
    } else if constexpr (std::is_integral_v<Field>) {
        if (!is_int) throw py::type_error(key + " is an integer");
    } else if constexpr (std::is_same_v<Field, std::optional<double>>) {
        if (!value.is_none() && !is_number) throw py::type_error(key + " is a number or None");
    } else if (!is_number) {
        throw py::type_error(key + " is a number");
    }
}

template <class Settings, class Table>
void set_setting(Settings& settings, const Table& table, const std::string& class_name, const std::string& key,
                 const py::handle& value) {
    const bool found = with_setting(settings, table, key, [&](auto& field) {
        using Field = std::decay_t<decltype(field)>;
        check_type<Field>(key, value);
        field = value.cast<Field>();
    });
    if (!found) throw py::type_error(class_name + " has no setting " + key);
}

template <class Settings, class Table>
py::object get_setting(Settings& settings, const Table& table, const std::string& key) {
    py::object out;
    with_setting(settings, table, key, [&](auto& field) { out = py::cast(field); });
    return out;
}

}  // namespace settings_detail

// The class: Name(**settings), an attribute per setting, Name.names(),
// as_dict() and a repr that lists them all.
template <class Settings, class Table>
pybind11::class_<Settings> bind_settings(pybind11::module_& m, const char* class_name, const char* doc,
                                         const Table& table) {
    namespace py = pybind11;
    using namespace settings_detail;
    std::vector<std::string> keys;
    std::vector<std::string> helps;
    const Settings defaults{};
    table(defaults, [&](const auto& name, const auto&) {
        keys.emplace_back(setting_key(name));
        helps.emplace_back(help_of(name));
    });
    const std::string type_name = class_name;
    py::class_<Settings> settings(m, class_name, doc);
    settings.def(py::init([table, type_name](const py::kwargs& options) {
        Settings s{};
        for (const auto& [key, value] : options) {
            set_setting(s, table, type_name, py::str(key).cast<std::string>(), value);
        }
        return s;
    }));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string key = keys[i];
        settings.def_property(
            key.c_str(), [table, key](Settings& s) { return get_setting(s, table, key); },
            [table, type_name, key](Settings& s, const py::object& value) {
                set_setting(s, table, type_name, key, value);
            },
            py::doc(helps[i].c_str()));
    }
    settings.def_static("names", [keys] { return keys; }, "Every setting's name.");
    settings.def("as_dict", [table, keys](Settings& s) {
        py::dict out;
        for (const std::string& key : keys) out[py::str(key)] = get_setting(s, table, key);
        return out;
    });
    settings.def("__repr__", [table, keys, type_name](Settings& s) {
        std::string text = type_name + "(";
        for (const std::string& key : keys) {
            text += (text.back() == '(' ? "" : ", ") + key + "=" + std::string(py::repr(get_setting(s, table, key)));
        }
        return text + ")";
    });
    return settings;
}

}  // namespace tarnwick::python

#endif  // TARNWICK_PYTHON_SETTINGS_BINDING_H
