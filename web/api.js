// Calls of the quota web API and of the host's own endpoints. Every failure
// comes back as an ApiError whose message is a sentence for the person at the
// page; the envelope itself is never shown.

export const QUOTA_API = "ZIRK.Core.Quota";
export const QUOTA_VERSION = 1;

export class ApiError extends Error {
    constructor(message, { status = 0, code = 0 } = {}) {
        super(message);
        this.name = "ApiError";
        this.status = status;
        this.code = code;
    }
}

const LOGIN_HINT =
    "Sign in again: open the address that “zirk-webapi serve” printed when it started " +
    "(it ends in /#token=…), or paste the token.";

// The access token. It comes once in the address the server prints, as the
// fragment #token=…, which no request and no Referer carries; it is kept in
// sessionStorage, which the browser keeps per origin (port included) and per
// tab, and it travels only as the Authorization header. No cookie holds it:
// a browser sends cookies to every port of a host.
const TOKEN_KEY = "zirk-webapi-token";
const TOKEN_TEXT = /^[A-Za-z0-9._~-]{32,128}$/;

function storedToken() {
    try {
        return sessionStorage.getItem(TOKEN_KEY) || "";
    } catch {
        return "";
    }
}

// Takes a token from the address (and out of it, and out of the history);
// true when one was there and is kept.
export function takeTokenFromAddress() {
    const match = /^#token=([^&]*)$/.exec(location.hash);
    if (!match) {
        return false;
    }
    history.replaceState(null, "", location.pathname + location.search);
    let token = "";
    try {
        token = decodeURIComponent(match[1]);
    } catch {
        return false;
    }
    return setToken(token);
}

// Keeps a token that was pasted; false when the text cannot be one.
export function setToken(text) {
    const token = String(text).trim();
    if (!TOKEN_TEXT.test(token)) {
        return false;
    }
    sessionStorage.setItem(TOKEN_KEY, token);
    return true;
}

export function hasToken() {
    return storedToken() !== "";
}

export function signOut() {
    sessionStorage.removeItem(TOKEN_KEY);
}

// Told of every 401, so the page can offer to sign in again.
let unauthorizedListener = null;
export function onUnauthorized(listener) {
    unauthorizedListener = listener;
}

// The host's dispatcher answers with codes of its own, apart from the module's.
const HOST_CODES = new Map([
    [101, "The server does not serve the quota web API. Is the quota module in its modules folder?"],
    [102, "The server serves the quota web API, but not version 1."],
    [103, "The server's quota module does not know this method."],
    [104, "The server could not read the request's parameters."],
    [110, "The quota module gave no answer to this request."],
    [111, "The quota module answered this request twice; the change may have been made only in part."],
    [112, "The quota module failed while handling this request."],
]);

const HTTP_STATUSES = new Map([
    [400, "The server did not understand the request."],
    [401, "The page has no valid access token, so the server refused the request. " + LOGIN_HINT],
    [403, "The server refused the request."],
    [404, "The server does not offer this address. It may be an older version of zirk-webapi."],
    [413, "The request is too large for the server."],
    [500, "The server failed while handling the request."],
    [503, "The server is busy or stopping; try again in a moment."],
]);

// Sentences for the module's own codes, per method; the caller may give more
// fitting ones.
const MODULE_CODES = {
    get: {
        5401: "No such account was found, or the server could not read its quotas.",
        5403: "The server refused the request: the account name or kind is not valid.",
    },
    set: {
        5401: "None of the changes could be applied.",
        5403: "The server refused the changes: a quota or the account name is not valid.",
    },
    inspect: {
        5401: "The server could not build the report of group limits.",
        5403: "The server refused the request: choose at least one group.",
    },
};

// The last request, shown on the page for anyone writing their own client.
let lastRequestListener = null;
export function onRequest(listener) {
    lastRequestListener = listener;
}

async function fetchJson(path, options) {
    if (lastRequestListener) {
        lastRequestListener({ method: options.method || "GET", path, body: options.body });
    }
    // The header a form or image of another site cannot send; a server
    // without token asks for it.
    const headers = { Accept: "application/json", "X-Requested-With": "zirk-webapi" };
    const token = storedToken();
    if (token) {
        headers.Authorization = `Bearer ${token}`;
    }
    let response;
    try {
        response = await fetch(path, {
            ...options,
            credentials: "omit",
            cache: "no-store",
            headers: { ...headers, ...(options.headers || {}) },
        });
    } catch {
        throw new ApiError(
            "The server cannot be reached. Is “zirk-webapi serve” still running?");
    }
    let body = null;
    try {
        body = await response.json();
    } catch {
        body = null;
    }
    if (response.status === 401 && unauthorizedListener) {
        unauthorizedListener();
    }
    if (!response.ok) {
        const known = HTTP_STATUSES.get(response.status);
        // Host refusals carry a sentence of their own; 401 keeps ours, which
        // says what to do.
        const hostText = body && body.error && typeof body.error.message === "string"
            ? body.error.message : "";
        const message = known && (response.status === 401 || !hostText)
            ? known
            : `The server answered with HTTP status ${response.status}` +
              (hostText ? `: ${hostText}.` : ".");
        throw new ApiError(message, { status: response.status });
    }
    if (!body || typeof body !== "object" || typeof body.success !== "boolean") {
        throw new ApiError("The server's answer could not be read.", { status: response.status });
    }
    return body;
}

function envelopeError(method, body, status, messages) {
    const code = body.error && Number.isInteger(body.error.code) ? body.error.code : 0;
    const text = (messages && messages[code]) ||
        (MODULE_CODES[method] && MODULE_CODES[method][code]) ||
        HOST_CODES.get(code) ||
        `The server could not complete the request (error ${code}).`;
    return new ApiError(text, { status, code });
}

// Calls one method of the quota API with a JSON object of parameters and
// returns its data. messages maps error codes to sentences that fit the
// caller's situation better than the general ones.
export async function callQuota(method, params, messages) {
    const path = `/api/${QUOTA_API}/${QUOTA_VERSION}/${method}`;
    const body = await fetchJson(path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(params),
    });
    if (!body.success) {
        throw envelopeError(method, body, 200, messages);
    }
    return body.data;
}

// GET of one of the host's own endpoints; returns its data.
export async function getHost(path) {
    const body = await fetchJson(path, { method: "GET" });
    if (!body.success) {
        throw envelopeError("", body, 200, null);
    }
    return body.data;
}
