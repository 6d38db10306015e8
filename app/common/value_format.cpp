#include "app/common/value_format.h"

#include <QLocale>
#include <QStringList>

namespace {

QString realText(double d) {
    QString text = QString::number(d, 'g', QLocale::FloatingPointShortest);
    if (!text.contains('.') && !text.contains('e') && !text.contains("inf") && !text.contains("nan"))
        text += ".0";
    return text;
}

QString elementText(const hlapi::Value& element) {
    if (element.is_string()) return "'" + QString::fromStdString(element.get<std::string>()) + "'";
    return formatValue(element);
}

}  // namespace

QString formatValue(const hlapi::Value& value) {
    if (value.is_null()) return "N/A";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_unsigned()) return QString::number(value.get<qulonglong>());
    if (value.is_number_integer()) return QString::number(value.get<qlonglong>());
    if (value.is_number_float()) return realText(value.get<double>());
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    if (value.is_array()) {
        QStringList parts;
        for (const auto& element : value) parts << elementText(element);
        return "[" + parts.join(", ") + "]";
    }
    return QString::fromStdString(value.dump());
}

QVariant tableCellValue(const hlapi::Value& value) {
    if (value.is_number_unsigned()) return QVariant::fromValue(value.get<qulonglong>());
    if (value.is_number_integer()) return QVariant::fromValue(value.get<qlonglong>());
    return formatValue(value);
}
