// The saved-account vault over a real data folder and the real per-user data protection.
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/Base64.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::WriteText;

// These messages are shared by several tests and compared in full, so a change of wording in the
// vault has to be made here as well.
constexpr std::string_view DamagedMessage =
    "The saved accounts file is damaged. It has been kept unchanged; remove it to start over.";
constexpr std::string_view NewerMessage =
    "Saved accounts were written by a newer launcher. Update the launcher.";
constexpr std::string_view GoneMessage = "This saved account no longer exists.";
constexpr std::string_view DecryptMessage =
    "The saved password could not be decrypted. It may have been saved by another Windows user or on another "
    "PC. Edit the account and enter the password again.";

// The player message an operation fails with; empty when it succeeds.
template <class Operation>
std::string MessageOf(Operation operation) {
    // Only the vault's own error type is turned into text. Any other exception escapes and fails
    // the test, so a raw file or JSON error cannot pass for a player message.
    try {
        operation();
    } catch (const SavedAccountVaultError& failure) {
        return failure.what();
    }
    return {};
}

// Every test gets an empty folder and its own user root. The vault is declared last because it
// uses the folder and the clock, and it is destroyed first.
class SavedAccountVaultTest : public testing::Test {
protected:
    // Reads the file itself and not the vault's view of it. The ordered JSON type keeps the keys
    // as written, which the check of the property order depends on.
    nlohmann::ordered_json File() const { return nlohmann::ordered_json::parse(ReadText(vault.FilePath())); }
    std::vector<std::string> DataFiles() const { return Testing::FileNames(data); }

    Testing::TempDirectory temp;
    Platform::ScopedKnownFolderRoot user{temp / "ann"};
    ManualClock clock;
    fs::path data = temp / "data";
    // The protector is given the vault's own entropy in addition to the user's protection, unlike
    // the legacy store, which uses none.
    SavedAccountVault vault{
        data, std::make_shared<UserSecretProtector>(std::string(SavedAccountVault::Entropy)), clock};
};

TEST_F(SavedAccountVaultTest, FirstAddWritesTheFileAndThePasswordOnlyProtected) {
    // Label, login and character are trimmed, but the password is taken exactly as typed: the
    // space at its end must come back from RevealPassword.
    const SavedAccountEntry added = vault.Add("  Main  ", "  Player ", "pass word ", " 3 ");
    EXPECT_EQ(added.Label, "Main");
    EXPECT_EQ(added.Username, "Player");
    EXPECT_EQ(added.Character, "3");
    EXPECT_EQ(added.Id.size(), 32u);
    EXPECT_EQ(added.CreatedUtc, DateTime::FromUtc(clock.UtcNow()));

    const std::string text = ReadText(vault.FilePath());
    EXPECT_EQ(text.find("pass word"), std::string::npos);
    // Pins the layout of the file: two-space indentation, the version first, then the accounts
    // with the id leading.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"accounts\": [\n    {\n      \"id\""));
    const auto file = File();
    std::vector<std::string> names;
    for (const auto& [name, value] : file["accounts"][0].items()) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"id", "label", "username", "character", "protectedPassword",
                                               "createdUtc", "lastPlayedUtc"}));
    // Values that are not set are written as null and not left out, so the set of properties stays
    // the same for every entry.
    EXPECT_TRUE(file["selectedId"].is_null());
    EXPECT_TRUE(file["accounts"][0]["lastPlayedUtc"].is_null());
    // The exact listing shows that the vault keeps no backup and leaves no temporary.
    EXPECT_EQ(DataFiles(), std::vector<std::string>{"saved-accounts.json"});
    EXPECT_EQ(Testing::PermissionBits(data), 0700u);
    EXPECT_EQ(Testing::PermissionBits(vault.FilePath()), 0600u);

    const auto accounts = vault.GetAccounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(vault.RevealPassword(accounts[0]), "pass word ");
    EXPECT_EQ(accounts[0].DisplayLabel(), "Main");
}

TEST_F(SavedAccountVaultTest, FormIsValidatedBeforeTheFileIsRead) {
    struct Case {
        std::string label, login, password, character, message;
    };
    const std::string bothQuotes =
        "This password cannot be passed to the game (it contains both ' and \" or a control character). Log "
        "in "
        "manually in the game window instead.";
    // Each row breaks one rule, so the table does not fix which message wins when several fields
    // are wrong. The lengths are one above the limit: 65 for login and password, 33 for name and
    // character.
    const Case cases[] = {
        {"", "   ", "pw", "", "Enter the login."},
        {"", std::string(65, 'a'), "pw", "", "The login is longer than 64 characters."},
        {"", "a\"b'c", "pw", "", "The login contains characters the game cannot receive."},
        {std::string(33, 'n'), "login", "pw", "", "The name is longer than 32 characters."},
        {"tab\tname", "login", "pw", "", "The name contains unsupported characters."},
        {"", "login", "pw", std::string(33, 'c'), "The character name is longer than 32 characters."},
        {"", "login", "pw", "a'\"", "The character name contains characters the game cannot receive."},
        {"", "login", "", "", "Enter the password."},
        {"", "login", std::string(65, 'p'), "", "The password is longer than 64 characters."},
        {"", "login", "it's \"both\"", "", bothQuotes},
        {"", "login", "line\nbreak", "", bothQuotes},
    };
    // With a file this damaged, any attempt to read it would give the damaged-file message.
    // Getting the form message instead proves that validation comes first.
    WriteText(vault.FilePath(), "not json at all");
    for (const Case& c : cases) {
        EXPECT_EQ(MessageOf([&] { vault.Add(c.label, c.login, c.password, c.character); }), c.message)
            << c.message;
    }
    // The damaged file has to go, or the valid add below would be refused because of it.
    fs::remove(vault.FilePath());
    // The longest accepted values, counted in UTF-16 units (each of these letters is one unit, two bytes).
    const std::string cyrillicLogin = [] {
        // 64 letters of two bytes each make 128 bytes. A limit counted in bytes would refuse this
        // login, though it is exactly at the limit of 64 units.
        std::string text;
        for (int i = 0; i < 64; ++i) {
            text += "\xd0\x96";
        }
        return text;
    }();
    // All fields are at or within their limits, and a password with one kind of quote is accepted
    // because the other kind can enclose it.
    EXPECT_EQ(vault.Add(std::string(32, 'n'), cyrillicLogin, "say \"hi\"", std::string(32, 'c')).Username,
              cyrillicLogin);
    EXPECT_EQ(vault.RevealPassword(vault.GetAccounts()[0]), "say \"hi\"");
}

TEST_F(SavedAccountVaultTest, LoginsAreUniqueIgnoringCaseAndARenameNeedsAPassword) {
    const SavedAccountEntry player = vault.Add("", "Player", "first", "");
    const SavedAccountEntry other = vault.Add("", "Other", "second", "");
    EXPECT_EQ(MessageOf([&] { vault.Add("", "player", "pw", ""); }),
              "This login is already saved. Use Edit to change it.");
    // The comparison covers the other entries, whatever the case of the letters. The next check
    // updates an entry to its own login and gets a different message, so an entry does not clash
    // with itself.
    EXPECT_EQ(MessageOf([&] { vault.Update(other.Id, "", "PLAYER", "pw", ""); }),
              "This login is already saved.");
    // A change of case alone already counts as a new login, so the password has to be entered
    // again.
    EXPECT_EQ(MessageOf([&] { vault.Update(player.Id, "", "player", "", ""); }),
              "Enter the password for the new login.");
    EXPECT_EQ(MessageOf([&] { vault.Update("missing", "", "player", "pw", ""); }), GoneMessage);

    // Another field changed without a password keeps the stored password and dates byte for byte.
    clock.Advance(std::chrono::hours(1));
    // Gives lastPlayedUtc a value an hour after createdUtc. Otherwise the comparison below would
    // match null with null and prove nothing.
    vault.MarkPlayed(player.Id);
    const auto before = File()["accounts"][0];
    // The login is unchanged to the letter, so the empty password means "keep the stored one".
    vault.Update(player.Id, "Renamed", "Player", "", "2");
    const auto after = File()["accounts"][0];
    EXPECT_EQ(after["label"], "Renamed");
    EXPECT_EQ(after["character"], "2");
    // The protected text is compared as stored. Encrypting the same password again could produce
    // different text, so equality shows that it was carried over.
    for (const char* kept : {"id", "protectedPassword", "createdUtc", "lastPlayedUtc"}) {
        EXPECT_EQ(after[kept], before[kept]) << kept;
    }
    EXPECT_FALSE(after["lastPlayedUtc"].is_null());

    // The same change of case goes through once a password is given, and the returned entry
    // already holds the new one.
    const SavedAccountEntry renamed = vault.Update(player.Id, "", "player", "third", "");
    EXPECT_EQ(renamed.Username, "player");
    EXPECT_EQ(vault.RevealPassword(renamed), "third");
}

TEST_F(SavedAccountVaultTest, SelectionAndRemoval) {
    vault.Select(std::nullopt);
    EXPECT_FALSE(fs::exists(vault.FilePath()))
        << "choosing the login window on an empty vault writes nothing";
    // Clearing the selection is always possible on an empty vault, but selecting needs an entry
    // that exists.
    EXPECT_EQ(MessageOf([&] { vault.Select("missing"); }), GoneMessage);

    const SavedAccountEntry first = vault.Add("", "first", "pw1", "");
    const SavedAccountEntry second = vault.Add("", "second", "pw2", "");
    vault.Select(second.Id);
    ASSERT_TRUE(vault.GetSelected());
    EXPECT_EQ(vault.GetSelected()->Id, second.Id);
    EXPECT_EQ(File()["selectedId"], second.Id);

    // An unknown id is reported by the return value and not by an exception, unlike in Select and
    // Update.
    EXPECT_FALSE(vault.Remove("missing"));
    EXPECT_TRUE(vault.Remove(second.Id));
    // Removing the selected entry clears the selection as well, so the file never points to an id
    // that is gone. The other entry does not take its place.
    EXPECT_FALSE(vault.GetSelected());
    EXPECT_TRUE(File()["selectedId"].is_null());
    EXPECT_TRUE(vault.Remove(first.Id));
    // Removing the last entry deletes the file instead of writing an empty list, which brings the
    // vault back to its initial state.
    EXPECT_FALSE(fs::exists(vault.FilePath()));
    EXPECT_TRUE(vault.GetAccounts().empty());
}

TEST_F(SavedAccountVaultTest, RefusedFilesAreKeptByteForByte) {
    struct Case {
        std::string content;
        std::string_view message;
    };
    // Parsing is strict: a comment or a trailing comma is damage, and so are a version given as
    // text and a date that cannot be read. The version 2 file is well formed and even contains the
    // entry "a", so it is refused for its version alone.
    const Case cases[] = {
        {"null", DamagedMessage},
        {"{\"version\": 1, \"accounts\": [", DamagedMessage},
        {"[]", DamagedMessage},
        {"{\"accounts\": 5}", DamagedMessage},
        {"{\"version\": \"1\"}", DamagedMessage},
        {"{\"accounts\": [{\"id\": \"a\", \"createdUtc\": \"yesterday\"}]}", DamagedMessage},
        {"{\"accounts\": [], /* note */ \"selectedId\": null}", DamagedMessage},
        {"{\"accounts\": [],}", DamagedMessage},
        {"{\"version\": 2, \"accounts\": [{\"id\": \"a\", \"username\": \"x\"}], \"selectedId\": \"a\"}",
         NewerMessage},
    };
    for (const Case& c : cases) {
        WriteText(vault.FilePath(), c.content);
        // Reading and changing operations alike must refuse. Any one that treated the file as
        // empty could overwrite accounts that might still be rescued.
        const std::function<void()> operations[] = {
            [&] { vault.GetAccounts(); },
            [&] { vault.Add("", "login", "pw", ""); },
            [&] { vault.Update("a", "", "x", "pw", ""); },
            [&] { vault.Remove("a"); },
            [&] { vault.Select(std::nullopt); },
            [&] { vault.Select("a"); },
            [&] { vault.GetSelected(); },
        };
        for (const auto& operation : operations) {
            EXPECT_EQ(MessageOf(operation), c.message) << c.content;
        }
        // MarkPlayed does not report the refusal, so it is called directly: an exception would
        // fail the test. It must leave the file alone like the others.
        vault.MarkPlayed("a");
        EXPECT_EQ(ReadText(vault.FilePath()), c.content);
        EXPECT_EQ(DataFiles(), std::vector<std::string>{"saved-accounts.json"});
    }
}

TEST_F(SavedAccountVaultTest, EntriesWithoutAnIdVanishAndAMissingIdIsMadeUp) {
    // The file starts with a UTF-8 byte order mark and has version 0, and both are accepted. Of
    // the six elements, null and the three with an empty, null or blank id are dropped. The one
    // with no id property is kept, as is the one with an id, which leaves two.
    WriteText(vault.FilePath(),
              "\xef\xbb\xbf{\"version\": 0, \"accounts\": [null, {\"id\": \"\"}, {\"id\": null}, "
              "{\"id\": \"  \"}, {\"username\": \"noid\"}, {\"id\": \"kept\", \"username\": "
              "\"keeper\", \"createdUtc\": \"2024-05-06T07:08:09.5+02:00\", \"extra\": [1]}]}");
    const auto accounts = vault.GetAccounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].Username, "noid");
    // The made-up id is not stored by a read, so it cannot be used to find the entry again until
    // something saves the file.
    EXPECT_NE(accounts[0].Id, vault.GetAccounts()[0].Id) << "a new id on every read";
    // Dates are converted to UTC: 07:08:09.5 at +02:00 is 05:08:09.5Z.
    EXPECT_EQ(accounts[1].CreatedUtc.ToIso8601(), "2024-05-06T05:08:09.5Z");

    // Selecting rewrites the whole file, so the cleaned-up form becomes permanent: version 1, two
    // entries in their old order and the date in UTC.
    vault.Select("kept");
    const auto file = File();
    EXPECT_EQ(file["version"], 1);
    ASSERT_EQ(file["accounts"].size(), 2u);
    EXPECT_EQ(file["accounts"][1]["id"], "kept");
    EXPECT_EQ(file["accounts"][1]["createdUtc"], "2024-05-06T05:08:09.5Z");
}

TEST_F(SavedAccountVaultTest, FailuresToProtectOrWriteLeaveThePreviousFile) {
    const SavedAccountEntry saved = vault.Add("", "first", "pw1", "");
    // All failures below are measured against this text, so one comparison at the end covers them
    // together.
    const std::string before = ReadText(vault.FilePath());
    {
        // Refuses encryption and decryption alike. Add and Update report that nothing was saved,
        // while RevealPassword gives the decryption message.
        Platform::ScopedDataProtectionFault refuse([](Platform::DataProtectionOperation) { return true; });
        EXPECT_EQ(MessageOf([&] { vault.Add("", "second", "pw2", ""); }),
                  "Windows could not encrypt the password, so it was not saved.");
        EXPECT_EQ(MessageOf([&] { vault.Update(saved.Id, "", "first", "new", ""); }),
                  "Windows could not encrypt the password, so it was not saved.");
        EXPECT_EQ(MessageOf([&] { vault.RevealPassword(saved); }), DecryptMessage);
    }
    {
        // The vault writes to a temporary and renames it, so failing the move is the last moment
        // at which a save can break. The listing at the end shows that the temporary is cleared
        // away.
        Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Move ? ENOSPC : 0;
        });
        EXPECT_EQ(MessageOf([&] { vault.Add("", "second", "pw2", ""); }),
                  "Saved accounts could not be written. Check access to the launcher data folder.");
    }
    {
        // Removing the last entry deletes the file: a deletion that fails is not reported as done.
        Platform::ScopedFileFault locked([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Remove ? EACCES : 0;
        });
        EXPECT_EQ(MessageOf([&] { vault.Remove(saved.Id); }),
                  "Saved accounts could not be written. Check access to the launcher data folder.");
    }
    {
        Platform::ScopedFileFault denied([](Platform::FileOperation operation, const fs::path&) {
            // A file that cannot be opened gets its own message. Calling it damaged would tell the
            // player to remove a file that may be intact.
            return operation == Platform::FileOperation::Read ? EACCES : 0;
        });
        EXPECT_EQ(MessageOf([&] { vault.GetAccounts(); }),
                  "Saved accounts could not be read. Check access to the launcher data folder.");
    }
    EXPECT_EQ(ReadText(vault.FilePath()), before);
    EXPECT_EQ(DataFiles(), std::vector<std::string>{"saved-accounts.json"});
}

TEST_F(SavedAccountVaultTest, PasswordsThatCannotBeRevealed) {
    SavedAccountEntry entry = vault.Add("", "first", "pw1", "");
    {
        // Another user root stands for another user on the machine, so the stored text is sound
        // but cannot be decrypted.
        Platform::ScopedKnownFolderRoot otherUser(temp / "bob");
        EXPECT_EQ(MessageOf([&] { vault.RevealPassword(entry); }), DecryptMessage);
    }
    // Only the copy in memory changes. RevealPassword works from the entry it is given and does
    // not look the password up in the file.
    entry.ProtectedPassword = "not base64!";
    EXPECT_EQ(MessageOf([&] { vault.RevealPassword(entry); }), DecryptMessage);
    // Blank text counts as no password at all, so the message asks for one and does not speak of a
    // failed decryption.
    entry.ProtectedPassword = "  ";
    EXPECT_EQ(MessageOf([&] { vault.RevealPassword(entry); }),
              "This saved account has no password. Edit it and enter the password again.");
}

}  // namespace
}  // namespace QuendaLauncher
