// The words every view uses for the states of a volume or shared folder, so
// that "quotas off", "not mounted" and "no limit" read the same everywhere.

import { el } from "./dom.js";
import { NO_LIMIT_TEXT } from "./units.js";

export const NOT_MOUNTED = "Not mounted";
export const QUOTAS_OFF = "Quotas off";
export const NO_LIMIT = NO_LIMIT_TEXT;

// The badge of a state the report or the volumes list names; "" for none.
export function stateBadge(state) {
    switch (state) {
        case "not_mounted":
            return el("span", { className: "badge unmounted" }, NOT_MOUNTED);
        case "quotas_off":
            return el("span", { className: "badge off" }, QUOTAS_OFF);
        default:
            return "";
    }
}

// The state of a volume from what /host/volumes said of it (mounted, quota).
export function volumeState(info) {
    if (info && info.mounted === false) {
        return "not_mounted";
    }
    if (info && info.quota === false) {
        return "quotas_off";
    }
    return "";
}

// A figure that an unmounted volume cannot give: a dash to the eye, words to
// a screen reader.
export function unknownFigure() {
    return el("span", { className: "unknown" },
        el("span", { "aria-hidden": "true" }, "—"),
        el("span", { className: "visually-hidden" }, "not known"));
}
