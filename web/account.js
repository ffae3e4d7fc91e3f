// The account view: one user's or group's quotas on every volume and shared
// folder, edited in place and applied as one "set".

import { ApiError, callQuota } from "./api.js";
import { el, showMessage, clearMessage } from "./dom.js";
import { formatQuota, formatSize, parseQuota } from "./units.js";
import { NOT_MOUNTED, QUOTAS_OFF, unknownFigure } from "./wording.js";

const accountForm = document.getElementById("account-form");
const nameInput = document.getElementById("account-name");
const nameList = document.getElementById("account-names");
const showButton = document.getElementById("account-show");
const message = document.getElementById("account-message");
const quotaForm = document.getElementById("quota-form");
const table = document.getElementById("quota-table");
const caption = document.getElementById("quota-caption");
const applyButton = document.getElementById("apply");
const discardButton = document.getElementById("discard");
const changeCount = document.getElementById("change-count");

let accountNames = { user: [], group: [] };
// What the server reported for the account on view: {kind, name, list}.
let shown = null;
// One per volume or shared folder on view.
let rows = [];
// Mount path -> {mounted, quota} where the host tells; empty otherwise.
let volumeStates = new Map();
let busy = false;
let idCounter = 0;
let onApplied = () => {};

export function initAccountView(options) {
    onApplied = options.onApplied || onApplied;
    accountForm.addEventListener("submit", (event) => {
        event.preventDefault();
        const name = nameInput.value.trim();
        if (name === "") {
            showMessage(message, "error", "Enter the name of a user or group.");
            nameInput.focus();
            return;
        }
        if (mayLeaveEdits(selectedKind(), name)) {
            show(selectedKind(), name);
        }
    });
    // The browser asks on its own words; a page may only ask it to.
    window.addEventListener("beforeunload", (event) => {
        if (pendingCount() > 0) {
            event.preventDefault();
            event.returnValue = "";
        }
    });
    for (const radio of accountForm.elements.kind) {
        radio.addEventListener("change", fillNameList);
    }
    quotaForm.addEventListener("submit", (event) => {
        event.preventDefault();
        apply();
    });
    discardButton.addEventListener("click", () => {
        render(null);
        clearMessage(message);
    });
}

// Shows an account from elsewhere on the page, asking first when edits of
// another one would be dropped. Returns whether it is shown.
export function showAccount(kind, name) {
    if (!mayLeaveEdits(kind, name)) {
        return false;
    }
    for (const radio of accountForm.elements.kind) {
        radio.checked = radio.value === kind;
    }
    fillNameList();
    nameInput.value = name;
    show(kind, name);
    return true;
}

// Edits typed but not applied, and quotas still to correct.
export function pendingCount() {
    return rows.filter((row) => row.changed || row.error).length;
}

function mayLeaveEdits(kind, name) {
    const pending = pendingCount();
    if (pending === 0 || !shown || (shown.kind === kind && shown.name === name)) {
        return true;
    }
    const what = pending === 1 ? "1 quota that is not applied" : `${pending} quotas that are not applied`;
    return window.confirm(`The ${shown.kind} “${shown.name}” has ${what}. Show ` +
        `${kind} “${name}” and drop them?`);
}

export function setAccountNames(users, groups) {
    accountNames = { user: users, group: groups };
    fillNameList();
}

export function setVolumeStates(states) {
    volumeStates = states;
    // Edits in progress are not thrown away for a mark.
    if (shown && !rows.some((row) => row.changed || row.error)) {
        render(null);
    }
}

function selectedKind() {
    return accountForm.elements.kind.value === "group" ? "group" : "user";
}

function fillNameList() {
    nameList.replaceChildren(...accountNames[selectedKind()].map((name) => el("option", { value: name })));
}

function setBusy(value) {
    busy = value;
    showButton.disabled = value;
    table.setAttribute("aria-busy", value ? "true" : "false");
    updateActions();
}

async function show(kind, name, outcome = null) {
    if (busy) {
        return;
    }
    setBusy(true);
    if (!outcome) {
        clearMessage(message);
    }
    try {
        await load(kind, name);
        render(outcome);
        if (outcome) {
            reportOutcome(outcome);
        }
    } catch (error) {
        if (outcome) {
            showMessage(message, "error",
                "The changes were sent, but the quotas could not be read again: ", errorText(error));
        } else {
            shown = null;
            rows = [];
            quotaForm.hidden = true;
            showMessage(message, "error", errorText(error));
        }
    } finally {
        setBusy(false);
    }
}

async function load(kind, name) {
    const data = await callQuota(
        "get", { name, subject_type: kind, support_share_quota: true },
        { 5401: `There is no ${kind} named “${name}”, or the server could not read its quotas.` });
    const list = data && data[kind === "group" ? "group_quota" : "user_quota"];
    if (!Array.isArray(list)) {
        throw new ApiError("The server's answer holds no quota list.");
    }
    shown = { kind, name, list };
}

function errorText(error) {
    return error instanceof ApiError ? error.message : `Something went wrong on this page: ${error}`;
}

function number(value) {
    return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// The rows of the account on view, one per ordinary volume and one per shared
// folder of a per-share volume, each headed by its volume.
function buildRows(list) {
    const built = [];
    for (const entry of list) {
        const volume = String(entry.volume ?? "");
        const state = volumeStates.get(volume);
        const base = {
            volume,
            mounted: !state || state.mounted !== false,
            quotasOn: !state || state.quota !== false,
        };
        if (entry.support_share_quota === true && Array.isArray(entry.shares)) {
            built.push({ ...base, type: "heading", count: entry.shares.length });
            for (const share of entry.shares) {
                built.push({
                    ...base,
                    type: "share",
                    target: String(share.name ?? ""),
                    description: String(share.description ?? ""),
                    quota: number(share.quota),
                    used: number(share.used),
                    groupLimit: number(share.group_limit),
                });
                settle(built[built.length - 1]);
            }
        } else {
            built.push({
                ...base,
                type: "volume",
                target: volume,
                quota: number(entry.quota),
                used: number(entry.used),
                groupLimit: number(entry.group_limit),
            });
            settle(built[built.length - 1]);
        }
    }
    return built;
}

// The limit that binds a user: the own quota or a lower group limit, the
// ones that are no limit left out.
function settle(row) {
    row.byGroup = row.groupLimit > 0 && (row.quota <= 0 || row.groupLimit < row.quota);
    row.binding = row.byGroup ? row.groupLimit : row.quota;
}

function keyOf(row) {
    return `${row.type === "share" ? "share" : "volume"}:${row.target}`;
}

function targetWords(key) {
    const colon = key.indexOf(":");
    const kind = key.slice(0, colon);
    const target = key.slice(colon + 1);
    return kind === "share" ? `shared folder “${target}”` : `volume ${target}`;
}

function editable(row) {
    return row.type !== "heading" && row.mounted;
}

// outcome: {failed: Set of keys, attempted: Map key -> MB} after an apply.
function render(outcome) {
    const user = shown.kind === "user";
    rows = buildRows(shown.list);
    caption.textContent = `Quotas of ${shown.kind} “${shown.name}”`;
    const head = [el("th", { scope: "col" }, "Volume or shared folder"), el("th", { scope: "col" }, "Quota")];
    if (user) {
        head.push(el("th", { scope: "col" }, "Usage"), el("th", { scope: "col" }, "Group limit"),
            el("th", { scope: "col" }, "Limit that applies"));
    }
    head.push(el("th", { scope: "col" }, "State"));
    table.tHead.replaceChildren(el("tr", {}, head));
    const columns = head.length;

    const bodies = [];
    let body = null;
    for (const row of rows) {
        if (row.type === "heading" || !body || row.type === "volume") {
            body = el("tbody");
            bodies.push(body);
        }
        if (row.type === "heading") {
            body.appendChild(headingRow(row, columns));
        } else {
            row.tr = quotaRow(row, user, outcome);
            body.appendChild(row.tr);
        }
    }
    for (const old of [...table.tBodies]) {
        old.remove();
    }
    table.append(...bodies);
    if (rows.length === 0) {
        table.appendChild(el("tbody", {}, el("tr", {}, el("td", { colspan: columns },
            "No volume reports a quota for this account."))));
    }
    quotaForm.hidden = false;
    updateActions();
}

function headingRow(row, columns) {
    const notes = [];
    if (!row.mounted) {
        notes.push(" ", el("span", { className: "badge unmounted" }, NOT_MOUNTED));
    }
    const what = row.count === 0 ? "no shared folders" : "quotas per shared folder";
    return el("tr", { className: "volume-group" },
        el("th", { scope: "rowgroup", colspan: columns }, row.volume, " ",
            el("span", { className: "hint" }, `(${what})`), notes));
}

function quotaRow(row, user, outcome) {
    const key = keyOf(row);
    const where = row.type === "share" ? `shared folder ${row.target}` : `volume ${row.target}`;
    const tr = el("tr", {
        className: [row.type, row.mounted ? "" : "unmounted"].join(" ").trim(),
        dataset: { key },
    });
    const heading = row.type === "share"
        ? el("th", { scope: "row" }, row.target,
            row.description ? el("span", { className: "description" }, row.description) : null)
        : el("th", { scope: "row" }, row.target);
    tr.appendChild(heading);

    const quotaCell = el("td", { className: "number" });
    const state = el("td", { className: "state" });
    row.state = state;
    row.failNodes = null;
    row.changed = false;
    row.error = "";
    row.newMb = row.quota;
    if (editable(row)) {
        const errorId = `quota-error-${++idCounter}`;
        row.errorArea = el("span", { className: "field-error", id: errorId, hidden: true });
        row.input = el("input", {
            type: "text",
            className: "quota",
            value: formatQuota(row.quota),
            "aria-label": `Quota on ${where}`,
            "aria-describedby": errorId,
            inputmode: "decimal",
            autocomplete: "off",
            spellcheck: "false",
            disabled: !row.quotasOn,
        });
        row.input.addEventListener("input", () => edited(row));
        // Enter moves on; only the button applies.
        row.input.addEventListener("keydown", (event) => {
            if (event.key === "Enter") {
                event.preventDefault();
                moveOn(row.input);
            }
        });
        quotaCell.append(row.input, row.errorArea);
    } else {
        quotaCell.append(unknownFigure());
    }
    quotaCell.dataset.label = "Quota";
    tr.appendChild(quotaCell);

    if (user) {
        tr.appendChild(el("td", { dataset: { label: "Usage" } }, row.mounted ? usage(row) : unknownFigure()));
        tr.appendChild(el("td", { className: "number", dataset: { label: "Group limit" } },
            row.mounted ? [formatQuota(row.groupLimit),
                row.byGroup && row.quota > 0 ? [" ", el("span", { className: "badge group" }, "Lower than own quota")] : null]
                : unknownFigure()));
        tr.appendChild(el("td", { className: "number binding", dataset: { label: "Limit that applies" } },
            row.mounted ? [formatQuota(row.binding), row.byGroup ? el("span", { className: "hint" }, " (group limit)") : null]
                : unknownFigure()));
    }
    state.dataset.label = "State";
    tr.appendChild(state);

    if (outcome && outcome.failed.has(key)) {
        tr.classList.add("failed");
        const wanted = outcome.attempted.get(key);
        row.failNodes = [el("span", { className: "badge failed" }, "Not applied"),
            wanted === undefined ? "" : ` (asked for ${formatQuota(wanted)})`];
    }
    writeState(row);
    return tr;
}

function moveOn(input) {
    const fields = [...table.querySelectorAll("input.quota:not(:disabled)")];
    const next = fields[fields.indexOf(input) + 1];
    (next || applyButton).focus();
}

// Against the limit that applies, which a lower group limit may be.
function usage(row) {
    const used = formatSize(row.used);
    if (row.binding <= 0) {
        return el("div", { className: "usage" }, el("span", {}, `${used} used`));
    }
    const share = row.used / row.binding;
    const textId = `usage-${++idCounter}`;
    return el("div", { className: "usage" },
        el("meter", {
            min: 0,
            max: row.binding,
            value: Math.min(row.used, row.binding),
            low: row.binding * 0.8,
            high: row.binding * 0.95,
            optimum: 0,
            "aria-labelledby": textId,
        }),
        el("span", { id: textId },
            `${used} of ${formatQuota(row.binding)} (${Math.round(share * 100)}%)`),
        share > 1 ? el("span", { className: "badge over" }, "Over quota") : null);
}

function writeState(row) {
    const badges = [];
    if (!row.mounted) {
        badges.push(el("span", { className: "badge unmounted" }, NOT_MOUNTED));
    } else if (!row.quotasOn) {
        badges.push(el("span", { className: "badge off" }, QUOTAS_OFF));
    }
    if (row.changed) {
        badges.push(el("span", { className: "badge changed" }, "Changed"),
            ` ${formatQuota(row.quota)} → ${formatQuota(row.newMb)}`);
    }
    const failed = row.failNodes || [];
    row.state.replaceChildren(...badges, ...(badges.length && failed.length ? [" "] : []), ...failed);
}

function edited(row) {
    const text = row.input.value;
    const parsed = text.trim() === formatQuota(row.quota) ? { mb: row.quota } : parseQuota(text);
    row.error = parsed.error || "";
    row.newMb = parsed.error ? row.quota : parsed.mb;
    row.changed = !parsed.error && parsed.mb !== row.quota;
    row.input.setAttribute("aria-invalid", row.error ? "true" : "false");
    row.errorArea.textContent = row.error;
    row.errorArea.hidden = !row.error;
    row.tr.classList.toggle("changed", row.changed);
    writeState(row);
    updateActions();
}

function updateActions() {
    const changed = rows.filter((row) => row.changed).length;
    const invalid = rows.filter((row) => row.error).length;
    applyButton.disabled = busy || changed === 0 || invalid > 0;
    discardButton.disabled = busy || (changed === 0 && invalid === 0);
    const parts = [];
    if (changed) {
        parts.push(changed === 1 ? "1 change" : `${changed} changes`);
    }
    if (invalid) {
        parts.push(invalid === 1 ? "1 quota to correct" : `${invalid} quotas to correct`);
    }
    changeCount.textContent = parts.join(", ");
    applyButton.textContent = changed > 1 ? `Apply ${changed} changes` : "Apply changes";
}

async function apply() {
    if (busy || !shown) {
        return;
    }
    const invalid = rows.find((row) => row.error);
    if (invalid) {
        showMessage(message, "error", "Correct the marked quotas first.");
        invalid.input.focus();
        return;
    }
    const changes = rows.filter((row) => row.changed);
    if (changes.length === 0) {
        return;
    }
    const list = changes.map((row) => (row.type === "share"
        ? { share: row.target, quota: row.newMb }
        : { volume: row.target, quota: row.newMb }));
    const { kind, name } = shown;
    const attempted = new Map(changes.map((row) => [keyOf(row), row.newMb]));

    setBusy(true);
    let failed;
    try {
        const data = await callQuota("set", {
            name,
            [kind === "group" ? "group_quota" : "user_quota"]: list,
        });
        failed = data && Array.isArray(data.fail) ? data.fail.map(String) : [];
    } catch (error) {
        if (!(error instanceof ApiError) || error.code !== 5401) {
            showMessage(message, "error", errorText(error),
                " The changes are still on the page; the quotas were not reloaded.");
            setBusy(false);
            return;
        }
        // The module sends no list when every change failed.
        failed = [...attempted.keys()];
    }
    setBusy(false);
    onApplied();
    await show(kind, name, { failed: new Set(failed), attempted, tried: changes.length });
}

function reportOutcome(outcome) {
    const failed = [...outcome.failed];
    if (failed.length === 0) {
        showMessage(message, "ok", outcome.tried === 1 ? "The change was applied." : `All ${outcome.tried} changes were applied.`);
        return;
    }
    const lead = failed.length >= outcome.tried
        ? (outcome.tried === 1 ? "The change could not be applied:" : `None of the ${outcome.tried} changes could be applied:`)
        : `${outcome.tried - failed.length} of ${outcome.tried} changes were applied. Not applied:`;
    showMessage(message, failed.length >= outcome.tried ? "error" : "warning",
        el("p", {}, lead),
        el("ul", { className: "failed-targets" }, failed.map((key) => el("li", {}, targetWords(key)))),
        el("p", { className: "hint" },
            "The server sets no quota on a volume whose quotas are turned off, none above the " +
            "largest quota a volume takes, and none on a volume or shared folder it does not know."));
}
