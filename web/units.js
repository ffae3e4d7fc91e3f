// Sizes as the quota API carries them: megabytes, with 1 GB = 1024 MB and
// 1 TB = 1024 GB, and 0 standing for "no limit".

export const NO_LIMIT_TEXT = "No Limit";

const UNITS = [
    { name: "TB", mb: 1024 * 1024 },
    { name: "GB", mb: 1024 },
    { name: "MB", mb: 1 },
];

// The unit names a person may type, case-insensitive.
const UNIT_ALIASES = new Map([
    ["", 1],
    ["m", 1], ["mb", 1], ["mib", 1],
    ["g", 1024], ["gb", 1024], ["gib", 1024],
    ["t", 1024 * 1024], ["tb", 1024 * 1024], ["tib", 1024 * 1024],
]);

const NO_LIMIT_WORDS = new Set(["no limit", "nolimit", "none", "unlimited"]);

// A quota limit in the largest unit that still shows it exactly (at most two
// decimals), so that the text typed back in gives the same number of MB.
export function formatQuota(mb) {
    if (mb === 0) {
        return NO_LIMIT_TEXT;
    }
    for (const unit of UNITS) {
        const amount = mb / unit.mb;
        if (amount >= 1 && Number.isInteger(amount * 100)) {
            return `${trimNumber(amount)} ${unit.name}`;
        }
    }
    return `${trimNumber(mb)} MB`;
}

// A usage or other measured amount, rounded to what a person reads at a glance.
export function formatSize(mb) {
    for (const unit of UNITS) {
        const amount = mb / unit.mb;
        if (amount >= 1 || unit.mb === 1) {
            const digits = amount >= 100 || amount === 0 ? 0 : amount >= 10 ? 1 : 2;
            return `${trimNumber(Number(amount.toFixed(digits)))} ${unit.name}`;
        }
    }
    return `${mb} MB`;
}

function trimNumber(amount) {
    return String(Number(amount.toFixed(2)));
}

// Reads a typed quota: "500", "500 MB", "1.5 GB", "2t", "0" or "No Limit".
// Returns {mb} with a whole number of MB, or {error} with a sentence saying
// what is wrong.
export function parseQuota(text) {
    const typed = String(text).trim().toLowerCase().replace(/\s+/g, " ");
    if (typed === "") {
        return { error: "Enter a size such as 500 MB, 20 GB or 1 TB, or 0 for no limit." };
    }
    if (NO_LIMIT_WORDS.has(typed)) {
        return { mb: 0 };
    }
    const match = /^([0-9]+(?:\.[0-9]*)?|\.[0-9]+) ?([a-z]*)$/.exec(typed);
    if (!match) {
        return { error: `“${String(text).trim()}” is not a size such as 500 MB, 20 GB or 1 TB.` };
    }
    const factor = UNIT_ALIASES.get(match[2]);
    if (factor === undefined) {
        return { error: `“${match[2]}” is not a unit; use MB, GB or TB.` };
    }
    const mb = Number(match[1]) * factor;
    if (!Number.isSafeInteger(mb)) {
        if (Number.isFinite(mb) && mb < Number.MAX_SAFE_INTEGER) {
            return { error: "Quotas are set in whole megabytes; this size is not a whole number of MB." };
        }
        return { error: "This size is too large." };
    }
    return { mb };
}
