-- Who may use the private broadcast topics. A join reads (select) and a broadcast writes
-- (insert) a row of realtime.messages with realtime.topic() set to the topic.

-- "receipts:<user id>": only its owner listens; any signed-in reader may post a receipt.
drop policy if exists receipts_owner_listens on realtime.messages;
create policy receipts_owner_listens on realtime.messages
    for select to authenticated
    using (extension = 'broadcast' and realtime.topic() = 'receipts:' || auth.uid()::text);

drop policy if exists receipts_readers_post on realtime.messages;
create policy receipts_readers_post on realtime.messages
    for insert to authenticated
    with check (extension = 'broadcast' and realtime.topic() like 'receipts:%');

-- "provision:<user id>": the devices of one account meet there, no one else.
drop policy if exists provision_own_account_listens on realtime.messages;
create policy provision_own_account_listens on realtime.messages
    for select to authenticated
    using (extension = 'broadcast' and realtime.topic() = 'provision:' || auth.uid()::text);

drop policy if exists provision_own_account_posts on realtime.messages;
create policy provision_own_account_posts on realtime.messages
    for insert to authenticated
    with check (extension = 'broadcast' and realtime.topic() = 'provision:' || auth.uid()::text);
