-- The tables of the fieldbook monitoring database that mibhost reads, with only the columns
-- it reads and the types it can read them as. Other columns may be added freely.
--
--   runuser -u postgres -- psql -c 'CREATE DATABASE fieldbook'
--   runuser -u postgres -- psql -d fieldbook -f fieldbook_schema.sql
--
-- Types that matter: every id column (scada_assets.id, alert.id, alert.assetid) and
-- alert.alertgeneratedon (seconds since 1970) are integers (bigint, integer or smallint);
-- scada_assets.status and alert.status are boolean. A row whose values do not read as these
-- is skipped with a "Row scan error" or "Alert row scan error" line, and a statement that
-- the types make invalid (a timestamp alertgeneratedon, a text status) fails as a whole:
-- the walk then shows no rows. The text columns may be text, varchar, uuid or inet.
-- These tables are also what mibhost's tests, demo and benchmark create.
CREATE SCHEMA tesselnms;
CREATE TABLE tesselnms.m_category (code text PRIMARY KEY, oid text);
CREATE TABLE tesselnms.scada_assets (id bigint PRIMARY KEY, uuid uuid, node_name text,
  ip_address inet, status boolean, category text);
-- status false marks an open alert; only open alerts are served.
CREATE TABLE alert (id bigint PRIMARY KEY, assetid bigint, servicecode text, alias text,
  alertgeneratedon bigint, statusdetail text, status boolean);
-- A walk reads each asset's open alerts by asset, in id order: without this index every step
-- reads the whole alert table, and a walk slows with the square of the tables.
CREATE INDEX alert_open_by_asset ON alert (assetid, id) WHERE status = false;
