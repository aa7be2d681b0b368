/* The web console's page for the configuration profiles.
 *
 * Everything it knows of the machine comes from our own commands, run through cockpit.spawn:
 * `qvreport --format json` (the report: the device's profiles and the logged-in user's, with
 * their payloads), `varnoc list --format json` for the device and for the user (verification,
 * signers, files that are not profiles), `varnoc install` and `varnoc remove`. It never reads the
 * store. Every text that came from a command is put into the page as text, never as markup.
 */
"use strict";

(function () {
    const PACKAGE = "qv-profiles";
    // The largest profile file varnoc takes (the store's limit of one profile file): a larger one is
    // refused here, before a byte of it is sent.
    const MAX_PROFILE_FILE_SIZE = 1024 * 1024;
    const EXPIRY_WARNING_DAYS = 30;
    const ERROR_PREFIX = "** Error ** ";
    const SERVICE_DOWN_PREFIX = ERROR_PREFIX + "varnoc is not running or not reachable: ";
    const NOT_ALLOWED_STATUS = 3;
    const ALREADY_INSTALLED_STATUS = 5;

    const config = readConfig();
    const $ = id => document.getElementById(id);

    let user = { id: null, name: "" };
    let lastShown = null; // what the table was last built from, to rebuild only on a change
    const openRows = new Set();
    let refreshing = null;
    let refreshes = 0;
    let pendingUpload = null; // the file refused as already installed, kept for Replace
    let pendingRemoval = null;

    function readConfig() {
        const manifest = (cockpit.manifests && cockpit.manifests[PACKAGE]) || {};
        const given = manifest.config || {};
        const positive = (value, otherwise) =>
            (typeof value === "number" && isFinite(value) && value > 0) ? value : otherwise;
        const command = (value, otherwise) =>
            (typeof value === "string" && value !== "") ? value : otherwise;
        return {
            varnoc: command(given.varnoc, "varnoc"),
            qvreport: command(given.qvreport, "qvreport"),
            commandTimeout: positive(given.commandTimeout, 30),
            pollInterval: positive(given.pollInterval, 5),
        };
    }

    // Builds an element; strings among the children become text nodes, so nothing given here is
    // ever read as markup.
    function el(tag, attributes, ...children) {
        const node = document.createElement(tag);
        for (const [name, value] of Object.entries(attributes || {})) {
            if (value === undefined || value === null || value === false)
                continue;
            if (name === "className")
                node.className = value;
            else
                node.setAttribute(name, value === true ? "" : String(value));
        }
        for (const child of children.flat()) {
            if (child === undefined || child === null)
                continue;
            node.append(child instanceof Node ? child : document.createTextNode(String(child)));
        }
        return node;
    }

    /* Running commands */

    // Runs one command and gives its outcome; never rejects. `status` is the exit status (null
    // when it did not exit by itself), `output` what it wrote (standard error too with
    // mergeErrors, else standard error is `message`), `timedOut` when it was stopped for taking
    // longer than the time-out, `problem` cockpit's reason when it could not be run.
    function run(args, options) {
        options = options || {};
        return new Promise(resolve => {
            const spawnOptions = { err: options.mergeErrors ? "out" : "message" };
            if (options.superuser)
                spawnOptions.superuser = options.superuser;
            if (options.input !== undefined)
                spawnOptions.binary = true;
            let proc;
            try {
                proc = options.script !== undefined
                    ? cockpit.script(options.script, args, spawnOptions)
                    : cockpit.spawn(args, spawnOptions);
            } catch (ex) {
                resolve({ status: null, output: "", message: String(ex), problem: "internal-error" });
                return;
            }
            const chunks = [];
            proc.stream(chunk => { chunks.push(chunk) });
            let timedOut = false;
            const timer = window.setTimeout(() => {
                timedOut = true;
                proc.close("terminated");
            }, config.commandTimeout * 1000);
            const output = () => {
                if (!spawnOptions.binary)
                    return chunks.join("");
                const decoder = new TextDecoder();
                return chunks.map(chunk => decoder.decode(chunk, { stream: true })).join("") +
                    decoder.decode();
            };
            proc.then(() => {
                window.clearTimeout(timer);
                resolve({ status: 0, output: output(), message: "", timedOut: false, problem: null });
            }, ex => {
                window.clearTimeout(timer);
                const status = typeof ex.exit_status === "number" ? ex.exit_status : null;
                resolve({
                    status,
                    output: output(),
                    message: (ex.message || "").trim(),
                    timedOut,
                    problem: status === null && !timedOut ? (ex.problem || "internal-error") : null,
                });
            });
            if (options.input !== undefined)
                proc.input(options.input);
        });
    }

    function commandName(args) {
        const name = args[0].split("/").pop();
        return args[1] && !args[1].startsWith("-") ? name + " " + args[1] : name;
    }

    // One sentence for a command that did not run to its end by itself, or null.
    function runFailure(args, result) {
        if (result.timedOut) {
            return commandName(args) + " did not finish within " + config.commandTimeout +
                " seconds and was stopped.";
        }
        if (result.problem === "not-found")
            return args[0] + " is not installed on this machine.";
        if (result.problem === "access-denied")
            return commandName(args) + " needs administrative access, which this session does not have.";
        if (result.problem)
            return commandName(args) + " could not be run: " + (result.message || result.problem) + ".";
        return null;
    }

    /* Reading what the commands say */

    // The report's profile items and error items. A report that cannot be read gives `failure`.
    function readReport(args, result) {
        const read = { profiles: [], errors: [], serviceDown: null, failure: runFailure(args, result) };
        if (read.failure)
            return read;
        let sections;
        try {
            sections = JSON.parse(result.output);
        } catch (ex) {
            read.failure = "The report of qvreport could not be read (exit status " + result.status +
                (result.message ? ": " + lastLine(result.message) : "") + ").";
            return read;
        }
        for (const section of Array.isArray(sections) ? sections : []) {
            const items = section && Array.isArray(section._items) ? section._items : [];
            for (const item of items) {
                if (!item || typeof item !== "object")
                    continue;
                const name = typeof item._name === "string" ? item._name : "";
                if (name.startsWith(SERVICE_DOWN_PREFIX))
                    read.serviceDown = name.slice(SERVICE_DOWN_PREFIX.length);
                else if (name.startsWith(ERROR_PREFIX))
                    read.errors.push(name.slice(ERROR_PREFIX.length));
                else if (typeof item.Identifier === "string")
                    read.profiles.push(item);
            }
        }
        if (result.status !== 0 && result.status !== 4 && !read.errors.length) {
            read.errors.push("qvreport exited with status " + result.status +
                (result.message ? ": " + lastLine(result.message) : ""));
        }
        return read;
    }

    // The entries of one `varnoc list --format json`, or the reason there are none.
    function readList(args, result) {
        const failure = runFailure(args, result);
        if (failure)
            return { entries: [], failure };
        if (result.status !== 0) {
            return {
                entries: [],
                failure: result.message || commandName(args) + " exited with status " + result.status + ".",
            };
        }
        try {
            const entries = JSON.parse(result.output);
            return { entries: Array.isArray(entries) ? entries.filter(e => e && typeof e === "object") : [] };
        } catch (ex) {
            return { entries: [], failure: "The output of " + commandName(args) + " could not be read." };
        }
    }

    function lastLine(text) {
        const lines = text.split("\n").filter(line => line.trim() !== "");
        return lines.length ? lines[lines.length - 1] : "";
    }

    const text = value => (typeof value === "string" && value !== "") ? value : null;
    const firstText = (...values) => values.map(text).find(v => v !== null) || null;

    function baseName(path) {
        return typeof path === "string" ? path.split("/").pop() : "";
    }

    // One row per profile, from the report's items and both lists, device first, then the
    // user's, each by name and identifier.
    function mergeRows(report, deviceList, userList) {
        const rows = new Map();
        const rowFor = (scope, identifier, file) => {
            const key = scope + "\n" + (identifier !== null ? "id:" + identifier : "file:" + file);
            if (!rows.has(key))
                rows.set(key, { key, scope, identifier, file: null, item: null, entry: null });
            return rows.get(key);
        };
        for (const item of report.profiles) {
            const scope = item.Scope === "User" ? "User" : "Device";
            rowFor(scope, item.Identifier, null).item = item;
        }
        for (const [scope, list] of [["Device", deviceList], ["User", userList]]) {
            for (const entry of list.entries) {
                const row = rowFor(scope, text(entry.Identifier), text(entry.File));
                row.entry = entry;
                row.file = text(entry.File);
            }
        }
        const shown = [...rows.values()].map(row => {
            const item = row.item || {};
            const entry = row.entry || {};
            const verification = firstText(entry.Verification, item.Verification) || "Unknown";
            return {
                key: row.key,
                scope: row.scope,
                identifier: row.identifier,
                name: firstText(item._name, entry.DisplayName) || baseName(row.file) || row.identifier || "",
                organization: text(item.Organization),
                description: text(item.Description),
                verification,
                reason: firstText(entry.VerificationError, item["Verification Error"], entry.Reason,
                                  entry.Error, entry.Message),
                signer: firstText(entry.Signer, item.Signer),
                signers: Array.isArray(entry.Signers) ? entry.Signers.filter(s => s && typeof s === "object") : [],
                signerExpiry: firstText(entry.SignerExpiry, item["Signer Expires"]),
                installed: text(item.Installed),
                file: row.file,
                payloads: Array.isArray(item._items) ? item._items : null,
            };
        });
        const order = row => [row.scope === "Device" ? 0 : 1, row.name.toLowerCase(), row.identifier || ""];
        shown.sort((a, b) => {
            const x = order(a);
            const y = order(b);
            for (let i = 0; i < x.length; i++) {
                if (x[i] < y[i])
                    return -1;
                if (x[i] > y[i])
                    return 1;
            }
            return 0;
        });
        return shown;
    }

    /* Showing it */

    function formatDate(value) {
        const date = new Date(value);
        if (typeof value !== "string" || !/^\d{4}-\d\d-\d\dT/.test(value) || isNaN(date.getTime()))
            return value === null ? "" : String(value);
        return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
    }

    function expiryCell(value) {
        if (value === null)
            return el("td", {});
        const date = new Date(value);
        const cell = el("td", {}, el("time", { datetime: value }, formatDate(value)));
        if (isNaN(date.getTime()))
            return cell;
        const days = (date.getTime() - Date.now()) / 86400000;
        if (days < 0) {
            cell.classList.add("qv-expiring");
            cell.append(" ", el("span", { className: "qv-flag" }, "expired"));
        } else if (days <= EXPIRY_WARNING_DAYS) {
            cell.classList.add("qv-expiring");
            cell.append(" ", el("span", { className: "qv-flag" }, "ends in " + Math.ceil(days) + " days"));
        }
        return cell;
    }

    function badge(state, reason) {
        const known = ["Verified", "Unverified", "Unsigned", "Invalid"];
        const kind = known.includes(state) ? state.toLowerCase() : "unknown";
        const node = el("span", { className: "qv-badge qv-badge-" + kind, title: reason }, state);
        if (reason)
            node.append(el("span", { className: "qv-sr-only" }, ": " + reason));
        return node;
    }

    const scopeLabel = scope => scope === "Device" ? "Device" : "User";

    // A setting's value as the report gives it: dictionaries as nested lists of names and
    // values, arrays as numbered lists.
    function valueNode(value) {
        if (value === null || value === undefined)
            return document.createTextNode("");
        if (Array.isArray(value))
            return el("ol", { className: "qv-array" }, value.map(v => el("li", {}, valueNode(v))));
        if (typeof value === "object")
            return settingsList(value, []);
        if (typeof value === "boolean")
            return document.createTextNode(value ? "Yes" : "No");
        return document.createTextNode(String(value));
    }

    function settingsList(dictionary, skip) {
        const list = el("dl", { className: "qv-settings" });
        for (const [key, value] of Object.entries(dictionary)) {
            if (skip.includes(key))
                continue;
            list.append(el("dt", {}, key), el("dd", {}, valueNode(value)));
        }
        return list;
    }

    function detailContent(row) {
        const parts = [];
        const facts = el("dl", { className: "qv-facts" });
        const fact = (label, value) => {
            if (value !== null && value !== undefined && value !== "")
                facts.append(el("dt", {}, label), el("dd", {}, value));
        };
        fact("Description", row.description);
        fact("Verification", row.reason ? row.verification + ": " + row.reason : row.verification);
        if (row.signers.length > 1) {
            fact("Signers", el("ol", {}, row.signers.map(s =>
                el("li", {}, [text(s.Subject) || "", " (", text(s.Verification) || "", ")",
                    text(s.VerificationError) ? ": " + s.VerificationError : ""]))));
        }
        fact("File", row.file);
        parts.push(facts);
        if (row.payloads === null) {
            parts.push(el("p", {}, row.verification === "Invalid"
                ? "This file is not a profile the store can serve."
                : "The report gave no payloads for this profile."));
        } else if (row.payloads.length === 0) {
            parts.push(el("p", {}, "This profile has no payloads."));
        }
        for (const payload of row.payloads || []) {
            if (!payload || typeof payload !== "object")
                continue;
            parts.push(el("section", { className: "qv-payload" },
                el("h3", {}, text(payload._name) || text(payload.Type) || "Payload"),
                settingsList(payload, ["_name"])));
        }
        return parts;
    }

    function profileGroup(row, index) {
        const detailId = "qv-detail-" + index;
        const open = openRows.has(row.key);
        const toggle = el("button", {
            type: "button",
            className: "qv-toggle",
            "aria-expanded": open ? "true" : "false",
            "aria-controls": detailId,
            "data-focus-key": "toggle\n" + row.key,
        }, row.name);
        const remove = row.identifier === null ? null : el("button", {
            type: "button",
            className: "qv-remove",
            "aria-label": "Remove " + row.name,
            "data-focus-key": "remove\n" + row.key,
        }, "Remove");
        const main = el("tr", { className: "qv-row", "data-key": row.key },
            el("th", { scope: "row" }, toggle),
            el("td", {}, el("code", {}, row.identifier || "")),
            el("td", {}, row.organization || ""),
            el("td", {}, scopeLabel(row.scope)),
            el("td", {}, badge(row.verification, row.reason)),
            el("td", {}, row.signer || ""),
            expiryCell(row.signerExpiry),
            el("td", {}, row.installed ? el("time", { datetime: row.installed }, formatDate(row.installed)) : ""),
            el("td", {}, remove));
        const detail = el("tr", { id: detailId, className: "qv-detail", hidden: !open },
            el("td", { colspan: 9 }, detailContent(row)));
        toggle.addEventListener("click", () => {
            const opening = detail.hidden;
            detail.hidden = !opening;
            toggle.setAttribute("aria-expanded", opening ? "true" : "false");
            if (opening)
                openRows.add(row.key);
            else
                openRows.delete(row.key);
        });
        if (remove)
            remove.addEventListener("click", () => confirmRemoval(row));
        return el("tbody", { className: "qv-profile" }, main, detail);
    }

    function showTable(rows) {
        const table = $("qv-table");
        const focusKey = document.activeElement && document.activeElement.getAttribute("data-focus-key");
        for (const old of table.querySelectorAll("tbody"))
            old.remove();
        rows.forEach((row, index) => table.append(profileGroup(row, index)));
        table.hidden = rows.length === 0;
        $("qv-empty").hidden = rows.length !== 0;
        if (focusKey) {
            const again = [...table.querySelectorAll("[data-focus-key]")]
                .find(node => node.getAttribute("data-focus-key") === focusKey);
            if (again)
                again.focus();
        }
    }

    function showNotice(title, message, help) {
        $("qv-notice-title").textContent = title;
        $("qv-notice-text").textContent = message || "";
        $("qv-notice-help").textContent = help || "";
        $("qv-notice").hidden = false;
    }

    function hideNotice() {
        $("qv-notice").hidden = true;
    }

    // The outcome of an action (install, remove): a sentence and, when there was one, the
    // command's own output as it came.
    function showAction(kind, sentence, output) {
        const box = $("qv-action");
        box.className = "qv-action qv-action-" + kind;
        $("qv-action-text").textContent = sentence;
        const pre = $("qv-action-output");
        pre.textContent = output ? output.replace(/\n$/, "") : "";
        pre.hidden = !output;
        box.hidden = false;
    }

    /* Refreshing */

    function listArgs(scope) {
        return scope === "Device"
            ? [config.varnoc, "list", "--format", "json"]
            : [config.varnoc, "list", "--user", String(user.id), "--format", "json"];
    }

    function every() {
        return config.pollInterval === 1 ? "every second" : "every " + config.pollInterval + " seconds";
    }

    async function load() {
        const reportArgs = [config.qvreport, "--format", "json"];
        const [reportResult, deviceResult, userResult] = await Promise.all([
            run(reportArgs), run(listArgs("Device")), run(listArgs("User"))]);
        const report = readReport(reportArgs, reportResult);
        const deviceList = readList(listArgs("Device"), deviceResult);
        const userList = readList(listArgs("User"), userResult);
        $("qv-loading").hidden = true;

        if (report.serviceDown !== null) {
            showNotice("The profile service varnoc is not running or not reachable",
                report.serviceDown, "This page looks again " + every() + ".");
            $("qv-profiles").hidden = true;
            lastShown = null;
            return;
        }
        if (report.failure !== null) {
            showNotice("The profiles could not be read", report.failure,
                "This page tries again " + every() + ".");
            $("qv-profiles").hidden = true;
            lastShown = null;
            return;
        }
        hideNotice();
        $("qv-profiles").hidden = false;

        const warnings = report.errors.concat(
            [deviceList.failure, userList.failure].filter(f => f));
        const rows = mergeRows(report, deviceList, userList);
        const shown = JSON.stringify([rows, warnings]);
        if (shown === lastShown)
            return;
        lastShown = shown;
        $("qv-warnings").textContent = warnings.join(" ");
        $("qv-warnings").hidden = warnings.length === 0;
        showTable(rows);
    }

    // One refresh at a time; a refresh asked for during one runs once it ends.
    function refresh() {
        if (refreshing)
            return refreshing.then(() => refresh());
        refreshing = load().catch(ex => {
            showNotice("The profiles could not be read", String(ex), "");
        }).finally(() => {
            refreshing = null;
            // How many refreshes have ended: something to wait for, for a script driving the page.
            refreshes += 1;
            document.body.setAttribute("data-refreshes", String(refreshes));
        });
        return refreshing;
    }

    /* Installing and removing */

    function selectedScope() {
        const checked = document.querySelector("input[name=scope]:checked");
        return checked ? checked.value : "Device";
    }

    // Device profiles are root's: an ordinary user's session runs varnoc through cockpit's
    // administrative access, which asks for the password in the console's own prompt. The
    // user's own profiles are theirs; with administrative access on, root acts for them, which
    // also makes their folder on the first install.
    function privilege(scope) {
        if (user.id === 0)
            return undefined;
        return scope === "Device" ? "require" : "try";
    }

    function scopeArgs(scope) {
        return scope === "Device" ? [] : ["--user", String(user.id)];
    }

    // The uploaded bytes are written to a file of that name in a private temporary folder, which
    // varnoc install then reads; the folder goes when the command ends or is stopped, and a
    // stopped install is stopped with it. Stopped, the script writes nothing more: its output
    // is closed by then, and a write would end it before it removed the folder.
    const INSTALL_SCRIPT = [
        "varnoc=$1; name=$2; shift 2",
        "dir=$(mktemp -d) || exit 1",
        "pid=",
        "trap 'rm -rf -- \"$dir\"' EXIT",
        "trap 'exec >/dev/null 2>&1; [ -n \"$pid\" ] && kill \"$pid\" && wait \"$pid\"; exit 143' TERM INT HUP",
        "cat >\"$dir/$name\" || exit 1",
        "cd \"$dir\" || exit 1",
        "\"$varnoc\" install \"$@\" \"$name\" & pid=$!",
        "wait \"$pid\"",
    ].join("\n");

    // A name for the uploaded file that no shell or option parser reads as anything but a name.
    function uploadName(name) {
        const plain = String(name).replace(/[^A-Za-z0-9._-]/g, "_").replace(/^[.-]+/, "");
        return plain.slice(0, 200) || "profile";
    }

    function admissionHelp(result) {
        return result.problem === "access-denied" || result.status === NOT_ALLOWED_STATUS
            ? " Device profiles are changed by root only: turn on administrative access with the " +
              "console's “Limited access” button at the top of the page, then try again."
            : "";
    }

    async function install(replace) {
        const input = $("qv-file");
        const upload = replace ? pendingUpload : null;
        const file = upload ? upload.file : input.files[0];
        $("qv-replace-button").hidden = true;
        pendingUpload = null;
        if (!file) {
            showAction("error", "Choose a profile file to install first.");
            return;
        }
        if (file.size > MAX_PROFILE_FILE_SIZE) {
            showAction("error", file.name + " is " + file.size + " bytes, larger than the " +
                MAX_PROFILE_FILE_SIZE + " bytes the profile store takes; it was not sent.");
            return;
        }
        const scope = upload ? upload.scope : selectedScope();
        const name = uploadName(file.name);
        const options = scopeArgs(scope).concat(replace ? ["--replace"] : []);
        const args = [config.varnoc, name].concat(options);
        $("qv-install-button").disabled = true;
        showAction("busy", "Installing " + name + "…");
        let bytes;
        try {
            bytes = new Uint8Array(await file.arrayBuffer());
        } catch (ex) {
            $("qv-install-button").disabled = false;
            showAction("error", file.name + " could not be read: " + (ex.message || ex) + ".");
            return;
        }
        const result = await run(args, {
            script: INSTALL_SCRIPT, input: bytes, mergeErrors: true, superuser: privilege(scope),
        });
        $("qv-install-button").disabled = false;
        const failure = runFailure([config.varnoc, "install"], result);
        if (failure) {
            showAction("error", failure + admissionHelp(result), result.output);
        } else if (result.status === 0) {
            showAction("done", "Installed " + name + ".", result.output);
            input.value = "";
        } else if (result.status === ALREADY_INSTALLED_STATUS) {
            pendingUpload = { file, scope };
            showAction("error", "A profile with this identifier is installed already; " +
                "“Replace the installed profile” installs this file in its place.", result.output);
            $("qv-replace-button").hidden = false;
        } else {
            showAction("error", "varnoc install refused the file (exit status " + result.status + ")." +
                admissionHelp(result), result.output);
        }
        await refresh();
    }

    function confirmRemoval(row) {
        pendingRemoval = row;
        $("qv-confirm-title").textContent = "Remove “" + row.name + "”?";
        $("qv-confirm-text").textContent = row.scope === "Device"
            ? "The profile “" + row.name + "” (" + row.identifier + ") is removed from the device, " +
              "for every user."
            : "The profile “" + row.name + "” (" + row.identifier + ") is removed from your profiles.";
        $("qv-confirm").showModal();
        $("qv-confirm-cancel").focus();
    }

    async function remove(row) {
        const args = [config.varnoc, "remove"].concat(scopeArgs(row.scope), [row.identifier]);
        showAction("busy", "Removing " + row.name + "…");
        const result = await run(args, { mergeErrors: true, superuser: privilege(row.scope) });
        const failure = runFailure(args, result);
        if (failure)
            showAction("error", failure + admissionHelp(result), result.output);
        else if (result.status === 0)
            showAction("done", "Removed " + row.name + ".", result.output);
        else
            showAction("error", "varnoc remove refused (exit status " + result.status + ")." +
                admissionHelp(result), result.output);
        await refresh();
    }

    function start() {
        $("qv-install-form").addEventListener("submit", event => {
            event.preventDefault();
            install(false);
        });
        $("qv-replace-button").addEventListener("click", () => install(true));
        $("qv-confirm-cancel").addEventListener("click", () => $("qv-confirm").close());
        $("qv-confirm-remove").addEventListener("click", () => {
            $("qv-confirm").close();
            if (pendingRemoval)
                remove(pendingRemoval);
            pendingRemoval = null;
        });
        cockpit.user().then(info => {
            user = { id: info.id, name: info.name || "" };
            $("qv-user-label").textContent = "me (" + (user.name || "user " + user.id) + ")";
            refresh();
            window.setInterval(() => {
                if (!refreshing && !document.hidden)
                    refresh();
            }, config.pollInterval * 1000);
        }).catch(ex => {
            $("qv-loading").hidden = true;
            showNotice("The page could not find out who is logged in", String(ex.message || ex),
                "Reload the page to try again.");
        });
    }

    start();
}());
