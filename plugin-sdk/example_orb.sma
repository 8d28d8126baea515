/*
 * Example plugin for Querion Interface (ORB): counts how often each player
 * joined, and shows a top list on "say /top".
 *
 * It shows the usual shape of an ORB plugin:
 *   - one tuple, made in plugin_init;
 *   - threaded queries, never waiting for the database;
 *   - escaping player names before they go into SQL text;
 *   - private data (the player's userid) handed through to the handler;
 *   - a handler that checks failstate, walks the rows, and reads a second
 *     result set.
 *
 * Needs ORB_amxx_i386.so and ORB_plugin_mysql5_amxx_i386.so in modules.ini
 * (in this order) and a MySQL/MariaDB database the settings below reach.
 */

#include <amxmodx>
#include <orb>

/* The "mysql5" driver comes from the driver plug-in. */
#pragma reqlib orb_mysql5

#define PLUGIN	"ORB Example"
#define VERSION	"1.0"
#define AUTHOR	"Querion"

/* Connection settings: put your own here (or read them from cvars in
 * plugin_cfg and make the tuple there). */
#define DB_HOST	"127.0.0.1:3306"
#define DB_USER	"amxx"
#define DB_PASS	"secret"
#define DB_NAME	"amxx"

new Handle:g_Tuple = ORB_NoHandle;

public plugin_init()
{
	register_plugin(PLUGIN, VERSION, AUTHOR);
	register_clcmd("say /top", "CmdTop");

	/* The tuple only describes the connection; the first query connects. */
	g_Tuple = ORB_MakeDbTuple("mysql5", DB_HOST, DB_USER, DB_PASS, DB_NAME);
	if (g_Tuple == ORB_NoHandle)
	{
		set_fail_state("Could not make the database tuple.");
		return;
	}

	ORB_ThreadQuery(g_Tuple, "OnTableReady",
		"CREATE TABLE IF NOT EXISTS orb_example_visits (\
		   name VARCHAR(64) NOT NULL PRIMARY KEY,\
		   visits INT NOT NULL DEFAULT 0,\
		   last_seen TIMESTAMP NULL DEFAULT NULL)");
}

public OnTableReady(failstate, Handle:query, error[], errnum, data[], size, Float:queuetime)
{
	if (failstate != ORB_QUERY_SUCCESS)
	{
		/* A connection failure is errnum ORB_ERR_CONNECT (-3). */
		log_amx("Could not create the table (%d): %s", errnum, error);
		return;
	}
	log_amx("Table ready after %.3f s.", queuetime);
}

public client_putinserver(id)
{
	if (g_Tuple == ORB_NoHandle || is_user_bot(id))
		return;

	new name[32], safeName[2 * sizeof(name) + 1], query[256];
	get_user_name(id, name, charsmax(name));

	/* Never put a player's text into SQL unescaped. */
	ORB_EscapeString(g_Tuple, name, safeName, charsmax(safeName));
	formatex(query, charsmax(query),
		"INSERT INTO orb_example_visits (name, visits, last_seen) VALUES ('%s', 1, NOW()) \
		 ON DUPLICATE KEY UPDATE visits = visits + 1, last_seen = NOW()", safeName);

	/* The handler runs later: pass the userid, not the slot, which may have
	 * been taken by someone else by then. */
	new data[1];
	data[0] = get_user_userid(id);
	ORB_ThreadQuery(g_Tuple, "OnVisitSaved", query, data, sizeof(data));
}

public OnVisitSaved(failstate, Handle:query, error[], errnum, data[], size, Float:queuetime)
{
	if (failstate != ORB_QUERY_SUCCESS)
	{
		log_amx("Could not save a visit (%d): %s", errnum, error);
		return;
	}
	/* An INSERT has no rows: ORB_GetAffectedRowsCount says what it did
	 * (1 new row, 2 for an updated one). */
	new id = find_player("k", data[0]);
	if (id && ORB_GetAffectedRowsCount(query) == 1)
		client_print(id, print_chat, "[ORB] Welcome, first-timer!");
}

public CmdTop(id)
{
	if (g_Tuple == ORB_NoHandle)
		return PLUGIN_CONTINUE;

	new data[1];
	data[0] = get_user_userid(id);
	/* Two statements in one text: the handler gets two result sets. */
	ORB_ThreadQuery(g_Tuple, "OnTopList",
		"SELECT COUNT(*) AS players FROM orb_example_visits;\
		 SELECT name, visits, last_seen FROM orb_example_visits ORDER BY visits DESC, name LIMIT 5",
		data, sizeof(data));
	return PLUGIN_CONTINUE;
}

public OnTopList(failstate, Handle:query, error[], errnum, data[], size, Float:queuetime)
{
	new id = find_player("k", data[0]);
	if (!id)
		return;	/* left meanwhile */

	if (failstate != ORB_QUERY_SUCCESS)
	{
		client_print(id, print_chat, "[ORB] The top list is not available now.");
		log_amx("Top list failed (%d): %s", errnum, error);
		return;
	}

	/* First result set: one row, one column. Row 0 is already current. */
	new players = ORB_ReadInt(query, 0);

	/* Second result set: the top five. */
	if (ORB_NextResultSet(query) != 0)
		return;

	new rows = ORB_GetRowsCount(query);
	if (rows == 0)
	{
		client_print(id, print_chat, "[ORB] Nobody has joined yet.");
		return;
	}

	/* Look the columns up by name once, not per row. */
	new colName = ORB_GetColumnIdByName(query, "name");
	new colVisits = ORB_GetColumnIdByName(query, "visits");
	new colSeen = ORB_GetColumnIdByName(query, "last_seen");

	client_print(id, print_chat, "[ORB] Top %d of %d players:", rows, players);

	new name[64], seen[32];
	for (new i = 0; i < rows; i++)
	{
		ORB_ReadString(query, colName, name, charsmax(name));
		/* Reading NULL as text is an error: test it first. */
		if (ORB_IsNull(query, colSeen))
			copy(seen, charsmax(seen), "never");
		else
			ORB_ReadString(query, colSeen, seen, charsmax(seen));

		client_print(id, print_chat, "%d. %s - %d visits, last seen %s",
			i + 1, name, ORB_ReadInt(query, colVisits), seen);

		ORB_NextRow(query);
	}
	/* The query handle is gone once this function returns: keep values,
	 * never the handle. */
}
