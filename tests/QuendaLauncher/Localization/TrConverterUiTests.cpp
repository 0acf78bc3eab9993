/*
 * Checks how translations reach QML: through an extension object with t() and revision, through a
 * value converter, and through the registered module that offers both. A language change passes
 * from the localizer to the extension by way of Qt's event queue, so a test runs processEvents
 * before it reads the bound properties again. The first two tests use a localizer of their own,
 * while the last one works with the process-wide L.
 */
#include "QuendaLauncher/Localization/TrConverter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "QuendaLauncher/Localization/L.h"

namespace QuendaLauncher {
namespace {

// A localizer with small ru and es tables and a silent log.
std::unique_ptr<Localizer> MakeLocalizer() {
    return std::make_unique<Localizer>(Localizer::Dependencies{
        .FindResource = [](std::string_view name) -> std::optional<std::string_view> {
            // The returned views refer to string literals, which live as long as the program, so
            // nothing has to keep the tables alive.
            if (name == "QuendaLauncher.Localization.ru.json") {
                return R"({"Play": "Играть"})";
            }
            if (name == "QuendaLauncher.Localization.es.json") {
                return R"({"Play": "Jugar"})";
            }
            return std::nullopt;
        },
        .Log = [](LogLevel, std::string_view, const std::source_location&) {},
        .SystemLanguage = [] { return std::string(); },
    });
}

// Returns null when the QML does not compile, after reporting the component's errors. EXPECT_TRUE
// does not stop the test, so callers assert on the result before using it. The caller owns the
// object and must destroy it before the engine.
std::unique_ptr<QObject> Create(QQmlEngine& engine, const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl());
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object;
}

TEST(TrConverterUiTest, BindingsThatReadTheRevisionFollowLanguageChanges) {
    auto localizer = MakeLocalizer();
    localizer->Initialize("ru");
    QQmlEngine engine;
    // Setting a context property does not transfer ownership. The order of declaration matters:
    // the view goes first, then the extension, then the engine, and the localizer they depend on
    // goes last.
    TExtension extension(*localizer);
    engine.rootContext()->setContextProperty("localization", &extension);
    // QML evaluates a binding again when a property read by it signals a change. "play" reads
    // revision merely to gain that dependency, while "fixed" calls t() without reading any
    // property, so nothing triggers it.
    const auto view = Create(engine, R"(
        import QtQml
        QtObject {
            property string play: localization.t("Play", localization.revision)
            property string fixed: localization.t("Play")
            property string language: localization.language
        }
    )");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->property("play").toString(), QString("Играть"));

    // Changed on a worker thread: the change reaches the bindings through the UI thread's queue.
    std::thread([&] { localizer->Initialize("es"); }).join();
    // join ensures that Initialize has finished, but the notification still waits in the queue
    // until this call delivers it.
    QCoreApplication::processEvents();
    EXPECT_EQ(view->property("play").toString(), QString("Jugar"));
    EXPECT_EQ(view->property("language").toString(), QString("es"));
    // Counts changes since the extension was made, so the earlier selection of "ru" is not
    // included.
    EXPECT_EQ(extension.Revision(), 1);
    // Without the revision a binding keeps the text it was made with.
    EXPECT_EQ(view->property("fixed").toString(), QString("Играть"));

    localizer->Initialize("en");
    QCoreApplication::processEvents();
    EXPECT_EQ(view->property("play").toString(), QString("Play"));
}

TEST(TrConverterUiTest, ConvertTranslatesTextAndPassesOtherValues) {
    auto localizer = MakeLocalizer();
    localizer->Initialize("ru");
    const TrConverter converter(*localizer);
    EXPECT_EQ(converter.convert(QString("Play")), QVariant(QString("Играть")));
    EXPECT_EQ(converter.convert(QString("Unknown")), QVariant(QString("Unknown")));
    // The list and the byte array both hold "Play", yet must come back unchanged: only a QString
    // is translated, not everything a QVariant could turn into one.
    for (const QVariant& value :
         {QVariant(42), QVariant(), QVariant(QStringList{"Play"}), QVariant(QByteArray("Play"))}) {
        EXPECT_EQ(converter.convert(value), value) << value.typeName();
    }
    EXPECT_FALSE(converter.convertBack(QString("Играть")).isValid());
}

TEST(TrConverterUiTest, TheRegisteredModuleProvidesTAndTrConverter) {
    // Has to come before the QML is loaded, or the import of Tarnesk.Localization would fail.
    RegisterLocalizationTypes();
    QQmlEngine engine;
    // backError starts empty and is filled if convertBack throws. The last check looks for
    // "convert" in it, so a call that returns quietly fails the test. Called from C++ as in the
    // test above, convertBack just returns an invalid QVariant.
    const auto view = Create(engine, R"(
        import QtQml
        import Tarnesk.Localization 1.0
        QtObject {
            property TrConverter converter: TrConverter {}
            property string play: T.t("Play", T.revision)
            property var number: converter.convert(7)
            property string text: converter.convert("Close")
            property string backError: ""
            Component.onCompleted: {
                try {
                    converter.convertBack("Close");
                } catch (error) {
                    backError = error.message;
                }
            }
        }
    )");
    ASSERT_TRUE(view);
    // The process-wide L, in English unless the launcher selected another language.
    EXPECT_EQ(view->property("play").toString(), QString::fromStdString(L::Translate("Play")));
    EXPECT_EQ(view->property("text").toString(), QString::fromStdString(L::Translate("Close")));
    EXPECT_EQ(view->property("number").toInt(), 7);
    EXPECT_TRUE(view->property("backError").toString().contains("convert"))
        << view->property("backError").toString().toStdString();
}

}  // namespace
}  // namespace QuendaLauncher
