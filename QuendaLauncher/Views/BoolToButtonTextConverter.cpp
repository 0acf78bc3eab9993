/*
 * Maps a flag to one of two fixed captions for QML and answers the reverse direction with a script
 * error.
 */
#include "QuendaLauncher/Views/BoolToButtonTextConverter.h"

#include <QJSEngine>
#include <QtQml>

namespace QuendaLauncher {

QVariant BoolToButtonTextConverter::convert(const QVariant& value) const {
    // The type is checked first because toBool alone would also turn a number such as 1 into true.
    const bool update = value.typeId() == QMetaType::Bool && value.toBool();
    return update ? QStringLiteral("UPDATE") : QStringLiteral("PLAY");
}

QVariant BoolToButtonTextConverter::convertBack(const QVariant&) const {
    if (QJSEngine* engine = qjsEngine(this)) {
        engine->throwError(QStringLiteral("BoolToButtonTextConverter cannot convert a caption back"));
    }
    return {};
}

}  // namespace QuendaLauncher
