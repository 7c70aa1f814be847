#pragma once
// Editor of "speakers_data.json", the stored speaker profiles.
#include "config/json_editors/json_editor.hpp"

namespace gestrel {

class SPKEditor : public JSONEditor {
public:
    SPKEditor() : JSONEditor("speakers_data.json") {}

    // Replaces the whole file with json_data (same layout as save); the editor's document is not replaced.
    // The text is made first and the file replaced atomically, so a failure leaves the old file intact.
    void update_json(const Json& json_data) const { write_document(path(), json_data); }
};

}  // namespace gestrel
