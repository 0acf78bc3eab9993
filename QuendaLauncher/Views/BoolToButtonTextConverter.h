#pragma once
// The primary button's caption from a flag that says whether an update is due: true gives
// "UPDATE"; false, nothing or any value that is not a flag gives "PLAY". There is no way back.

#include <QObject>
#include <QVariant>

namespace QuendaLauncher {

class BoolToButtonTextConverter : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE QVariant convert(const QVariant& value) const;

    // A caption does not say which flag made it: this throws a JavaScript error in the calling
    // QML engine and gives an invalid value.
    Q_INVOKABLE QVariant convertBack(const QVariant& value) const;
};

}  // namespace QuendaLauncher
