/*
 * Lists which members of the undo record take part in its JSON form; a member added to the struct
 * joins the defaulted comparison at once, but the contract only when it is listed here.
 */
#include "QuendaLauncher/Models/PckInPlaceTransactionJournal.h"

namespace QuendaLauncher {

TARNESK_JSON_CONTRACT(PckInPlaceTransactionJournal, JsonField(PckInPlaceTransactionJournal, livePckPath),
                      JsonField(PckInPlaceTransactionJournal, originalLength),
                      JsonField(PckInPlaceTransactionJournal, safeHeaderBase64),
                      JsonField(PckInPlaceTransactionJournal, hasPkx),
                      JsonField(PckInPlaceTransactionJournal, pkxPath),
                      JsonField(PckInPlaceTransactionJournal, pkxOriginalLength),
                      JsonField(PckInPlaceTransactionJournal, metadataOffset),
                      JsonField(PckInPlaceTransactionJournal, metadataBackupPath))

}  // namespace QuendaLauncher
