/*
 * Lists the two record fields that take part in its JSON form.
 */
#include "QuendaLauncher/Models/ErrorReportLimits.h"

namespace QuendaLauncher {

TARNESK_JSON_CONTRACT(ErrorReportLimits, JsonField(ErrorReportLimits, lastAccepted),
                      JsonField(ErrorReportLimits, accepted))

}  // namespace QuendaLauncher
