-- The tables of the fieldbook monitoring database that mibhost reads, with only the columns
-- it reads; used by mibhost's end-to-end tests, its demo and its benchmark.
CREATE SCHEMA tesselnms;
CREATE TABLE tesselnms.m_category (code text PRIMARY KEY, oid text);
CREATE TABLE tesselnms.scada_assets (id bigint PRIMARY KEY, uuid uuid, node_name text,
  ip_address inet, status boolean, category text);
CREATE TABLE alert (id bigint PRIMARY KEY, assetid bigint, servicecode text, alias text,
  alertgeneratedon bigint, statusdetail text, status boolean);
