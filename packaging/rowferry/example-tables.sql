-- The source and destination tables of the sample settings (example.yaml), for
--   runuser -u postgres -- createdb -O ferry fieldbook
--   runuser -u postgres -- createdb -O ferry fieldbook_copy
--   runuser -u postgres -- psql -f example-tables.sql
-- then hand both tables to the sample's role ferry, which must own the source table
-- (rowferry indexes it): ALTER TABLE public.readings OWNER TO ferry, in each database.
-- A source table carries one status column per destination (sync_status_field, here
-- is_synced: NULL or 0 pending, 1 copied, 2 copied without its missing file, -1 refused by
-- the destination, -99 file copy failed) and is_remote_data (true for rows that came from
-- elsewhere, which are never sent on). rowferry adds the partial index for the pending rows
-- itself at start-up.
\connect fieldbook
CREATE TABLE public.readings (
    id             bigint PRIMARY KEY,          -- key_field: unique and never NULL
    station        text NOT NULL,
    value          double precision,
    taken_at       timestamptz NOT NULL DEFAULT now(),
    quality        integer NOT NULL DEFAULT 1,  -- where_condition: quality > 0
    attachment     text,                        -- a local file path, or NULL for none
    is_synced      integer,
    is_remote_data boolean
);

-- The destination table holds the mapped columns and is_remote_data, which rowferry sets
-- to true on every row it inserts.
\connect fieldbook_copy
CREATE TABLE public.readings (
    id             bigint PRIMARY KEY,
    station        text NOT NULL,
    value          double precision,
    taken_at       timestamptz NOT NULL,
    attachment     text,
    is_remote_data boolean
);
