-- Private topics "devserver-test-slow:<name>" that a signed-in account may read, whose
-- access check waits while someone holds the advisory lock (4842, hashtext(topic)):
-- the tests hold it to keep a check under way.
create function public.devserver_test_checked_slowly(p_topic text) returns boolean
  language plpgsql
as $$
begin
  perform set_config('lock_timeout', '20s', true);
  perform pg_advisory_xact_lock_shared(4842, hashtext(p_topic));
  return true;
end
$$;
grant execute on function public.devserver_test_checked_slowly(text) to authenticated;
create policy "test slow topics read" on realtime.messages for select to authenticated
  using (realtime.topic() like 'devserver-test-slow:%' and public.devserver_test_checked_slowly(realtime.topic()));
